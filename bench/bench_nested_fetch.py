"""Nested fetch: 1,000 parents x 10 children, at most 3 children per parent.

On SQLite (in process) and PostgreSQL (a server started on loopback, as the
tests start it), measured in one run:
- ours: dialect_translate of the planned aggregate, one statement, and
  restore_rows into nested documents (planning itself is measured apart);
- N+1: one query for the parents, then one per parent for its three children;
- hand JOIN: a hand-written LEFT JOIN over a ROW_NUMBER() window and a
  hand fold in Python into the same documents.

Each figure is the best of several repetitions, in milliseconds per fetch.

Run: .venv/bin/python bench/bench_nested_fetch.py [--no-postgres]
"""

import os
import sys
import time

import kelvara_py

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "examples"))

PARENTS = 1000
CHILDREN = 10
LIMIT = 3
REPEAT = 7

PARENT = {"name": "Parent", "collection": "parents", "timestamps": False,
          "fields": {"name": "string", "rank": "int"},
          "relations": {"children": {"model": "Child", "type": "many", "foreignField": "parentId"}}}
CHILD = {"name": "Child", "collection": "children", "timestamps": False,
         "fields": {"parentId": "string", "label": "string", "score": "int"}}

GQL = "Parent { name, rank, children($sort: @cs, $limit: @cl) { label, score } }"
PARAMS = {"cs": {"score": -1}, "cl": LIMIT}


def documents():
    parents = [{"_id": f"p{i:04d}", "name": f"parent {i}", "rank": i % 17} for i in range(PARENTS)]
    children = [{"_id": f"c{i:04d}-{j:02d}", "parentId": f"p{i:04d}", "label": f"child {j}", "score": (j * 7) % 10}
                for i in range(PARENTS) for j in range(CHILDREN)]
    return parents, children


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def run(engine, label):
    reg = kelvara_py.Registry()
    reg.register(PARENT)
    reg.register(CHILD)
    parents, children = documents()
    engine.create(PARENT, parents)
    engine.create(CHILD, children)
    # A host indexes the foreign key, which N+1 depends on.
    engine.execute(f"CREATE INDEX children_parent ON {engine.quote('children')} ({engine.quote('parentId')})")
    if engine.backend == "postgres":
        engine.execute("ANALYZE")
    q = engine.quote
    ph = engine.placeholders(1)[0]

    plan = reg.plan_query(GQL, PARAMS)
    (command,) = plan["commands"]

    def ours():
        (stmt,) = reg.dialect_translate(engine.backend, command)["stmts"]
        rows = engine.run(stmt)
        return reg.restore_rows(stmt["rowShape"], rows)

    def n_plus_one():
        cur = engine.execute(f"SELECT {q('_id')}, {q('name')}, {q('rank')} FROM {q('parents')}")
        out = []
        for pid, name, rank in cur.fetchall():
            kids = engine.execute(
                f"SELECT {q('_id')}, {q('label')}, {q('score')} FROM {q('children')} WHERE {q('parentId')} = {ph} "
                f"ORDER BY {q('score')} DESC{nulls_last}, {q('_id')} LIMIT {LIMIT}", [pid]).fetchall()
            out.append({"_id": pid, "children": [{"_id": i, "label": lb, "score": s} for i, lb, s in kids],
                        "name": name, "rank": rank})
        return out

    # The same null order as the documents' (nulls last when descending),
    # which PostgreSQL only gives when asked.
    nulls_last = " NULLS LAST" if engine.backend == "postgres" else ""
    hand_sql = (
        f"SELECT t.{q('_id')}, t.{q('name')}, t.{q('rank')}, r.{q('_id')}, r.{q('label')}, r.{q('score')} "
        f"FROM {q('parents')} t LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY "
        f"c.{q('parentId')} ORDER BY c.{q('score')} DESC{nulls_last}, c.{q('_id')}) AS rn FROM {q('children')} c) w "
        f"WHERE w.rn <= {LIMIT}) r ON r.{q('parentId')} = t.{q('_id')} ORDER BY t.{q('_id')}, r.rn")

    def hand_join():
        out = {}
        for pid, name, rank, cid, label, score in engine.execute(hand_sql).fetchall():
            doc = out.get(pid)
            if doc is None:
                doc = out[pid] = {"_id": pid, "children": [], "name": name, "rank": rank}
            if cid is not None:
                doc["children"].append({"_id": cid, "label": label, "score": score})
        return list(out.values())

    # Same documents from all three: the selected fields and the ids.
    key = lambda d: d["_id"]  # noqa: E731
    a, b, c = sorted(ours(), key=key), sorted(n_plus_one(), key=key), sorted(hand_join(), key=key)
    assert a == b == c, ("the three fetches disagree", a[0], b[0], c[0])

    t_plan = best(lambda: reg.plan_query(GQL, PARAMS))
    t_ours, t_n1, t_hand = best(ours), best(n_plus_one), best(hand_join)
    print(f"{label:10s} ours {t_ours:8.2f} ms  N+1 {t_n1:8.2f} ms  hand JOIN {t_hand:8.2f} ms  "
          f"ours/hand {t_ours / t_hand:5.2f}  ours/N+1 {t_ours / t_n1:5.2f}  (planning {t_plan:.3f} ms)")


def main():
    import sql_engines

    run(sql_engines.SqliteEngine(), "SQLite")
    if "--no-postgres" not in sys.argv:
        server, conn = sql_engines.start_postgres()
        try:
            run(sql_engines.PostgresEngine(conn), "PostgreSQL")
        finally:
            conn.close()
            server.stop()


if __name__ == "__main__":
    main()
