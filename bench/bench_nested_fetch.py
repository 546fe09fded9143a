"""Nested fetch, on SQLite (in process) and PostgreSQL 15 (a server started
on loopback, as the tests start it), in one run.

Part 1, 1,000 parents x 10 children, at most 3 children per parent:
- ours: dialect_translate of the planned aggregate, one statement, and
  restore_rows into nested documents (planning itself is measured apart);
- N+1: one query for the parents, then one per parent for its three children;
- hand JOIN: a hand-written LEFT JOIN over a ROW_NUMBER() window and a
  hand fold in Python into the same documents.

Part 2, 2,000 users x 20 posts, what a host would write instead: Kelvara end
to end as the host example runs it (plan_query, dialect_translate given the
plan's postprocess, execute, restore_rows of the cursor's tuples, prepare_query
in place, strip_query only when the plan injected anything) against
one hand-written statement with a fold in Python, for
- "users with their 3 most-viewed posts" (and the same for the users of
  one rank, where the root condition decides which posts are ranked),
- "users with all their posts",
- "users with their post count" (a computed aggregate against a grouped
  subquery).
Both contenders must return identical documents before anything is timed;
their repetitions are interleaved, so a slow moment of the machine falls on
both.

Each figure is the best of several repetitions, in milliseconds per fetch.

Run: .venv/bin/python bench/bench_nested_fetch.py [--no-postgres] [--window]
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


USERS = 2000
POSTS = 20
TOP = 3
HOST_REPEAT = int(os.environ.get("HOST_REPEAT", "9"))

USER = {"name": "User", "collection": "users", "timestamps": False,
        "fields": {"name": "string", "rank": "int"},
        "relations": {"posts": {"model": "Post", "type": "many", "foreignField": "authorId"}},
        "computes": {"postCount": {"agg": {"$count": "posts"}}}}
# The host indexes the foreign key and says so, which lets a page of each
# user's posts be read per user; --window leaves the declaration out, so
# that the posts are ranked in a window as without an index.
POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"authorId": "string", "title": "string", "views": "int"},
        **({} if "--window" in sys.argv else {"indexes": [{"keys": {"authorId": 1}}]})}


def host_documents():
    users = [{"_id": f"u{i:05d}", "name": f"user {i}", "rank": i % 10} for i in range(USERS)]
    posts = [{"_id": f"p{i:05d}-{j:02d}", "authorId": f"u{i:05d}", "title": f"post {j}", "views": (i * 7 + j * 13) % 97}
             for i in range(USERS) for j in range(POSTS)]
    return users, posts


def fold(rows, child):
    """Documents from (user id, name, child columns...) rows, children in row
    order; a user without children has one row of nulls (every post here has
    a title)."""
    out = {}
    for row in rows:
        uid = row[0]
        doc = out.get(uid)
        if doc is None:
            doc = out[uid] = {"_id": uid, "name": row[1], "posts": []}
        if row[2] is not None:
            doc["posts"].append(child(row))
    return list(out.values())


def run_host(engine, label):
    import host_loop

    reg = kelvara_py.Registry()
    reg.register(USER)
    reg.register(POST)
    users, posts = host_documents()
    engine.create(USER, users)
    engine.create(POST, posts)  # with its index on authorId, as create_tables_sql makes it
    if engine.backend == "postgres":
        engine.execute("ANALYZE")
    q = engine.quote
    nulls_last = " NULLS LAST" if engine.backend == "postgres" else ""
    conn = engine.conn
    execute = host_loop._dbapi_execute(conn, tuple if engine.backend == "sqlite" else list)
    runner = host_loop.sql_runner(reg, engine.backend, execute)

    def kelvara(gql, params=None):
        return lambda: host_loop.run_query(reg, runner, gql, params, in_place=True).items

    def hand(sql, child, params=()):
        def run():
            cur = conn.cursor()
            cur.execute(sql, tuple(params) if engine.backend == "sqlite" else list(params))
            rows = cur.fetchall()
            cur.close()
            return fold(rows, child)
        return run

    # The documents a caller gets carry the selected fields only: no ids of
    # the posts.
    post = lambda r: {"title": r[2], "views": r[3]}  # noqa: E731
    ph = engine.placeholders(1)[0]
    top_sql = (
        f"SELECT u.{q('_id')}, u.{q('name')}, p.{q('title')}, p.{q('views')} FROM {q('users')} u "
        f"LEFT JOIN (SELECT c.{q('authorId')}, c.{q('title')}, c.{q('views')}, ROW_NUMBER() OVER "
        f"(PARTITION BY c.{q('authorId')} ORDER BY c.{q('views')} DESC{nulls_last}, c.{q('_id')}) AS rn "
        f"FROM {q('posts')} c{{inner}}) p ON p.{q('authorId')} = u.{q('_id')} AND p.rn <= {TOP}{{outer}} "
        f"ORDER BY u.{q('_id')}, p.rn")
    # The hand-written ranked subquery for one rank ranks only those users' posts.
    rank_inner = f" WHERE c.{q('authorId')} IN (SELECT {q('_id')} FROM {q('users')} WHERE {q('rank')} = {ph})"
    rank_outer = f" WHERE u.{q('rank')} = {placeholder_2(engine)}"
    all_sql = (f"SELECT u.{q('_id')}, u.{q('name')}, p.{q('title')}, p.{q('views')} FROM {q('users')} u "
               f"LEFT JOIN {q('posts')} p ON p.{q('authorId')} = u.{q('_id')} ORDER BY u.{q('_id')}, p.{q('_id')}")
    count_sql = (f"SELECT u.{q('_id')}, u.{q('name')}, COALESCE(c.n, 0) FROM {q('users')} u LEFT JOIN "
                 f"(SELECT {q('authorId')}, COUNT(*) AS n FROM {q('posts')} GROUP BY {q('authorId')}) c "
                 f"ON c.{q('authorId')} = u.{q('_id')}")

    cases = [
        ("3 most-viewed posts", kelvara("User { name, posts($sort: @s, $limit: @n) { title, views } }",
                                        {"s": {"views": -1}, "n": TOP}),
         hand(top_sql.format(inner="", outer=""), post)),
        ("3 most-viewed, one rank", kelvara("User($condition: @c) { name, posts($sort: @s, $limit: @n) { title, views } }",
                                            {"c": {"rank": 3}, "s": {"views": -1}, "n": TOP}),
         hand(top_sql.format(inner=rank_inner, outer=rank_outer), post, [3, 3])),
        ("all posts", kelvara("User { name, posts { title, views } }"), hand(all_sql, post)),
        ("post count", kelvara("User { name, postCount }"),
         lambda: [{"_id": r[0], "name": r[1], "postCount": int(r[2])} for r in engine.execute(count_sql).fetchall()]),
    ]
    key = lambda d: d["_id"]  # noqa: E731
    for name, ours, theirs in cases:
        a, b = sorted(ours(), key=key), sorted(theirs(), key=key)
        assert a == b, (name, "the documents differ", a[:1], b[:1])
        assert a, (name, "no documents")
    for name, ours, theirs in cases:
        t_ours, t_hand = [], []
        for _ in range(HOST_REPEAT):
            for fn, times in ((ours, t_ours), (theirs, t_hand)):
                start = time.perf_counter()
                fn()
                times.append(time.perf_counter() - start)
        o, h = min(t_ours) * 1000, min(t_hand) * 1000
        print(f"{label:10s} {name:24s} Kelvara {o:8.2f} ms  hand-written {h:8.2f} ms  Kelvara/hand {o / h:5.2f}")


def placeholder_2(engine):
    """The second placeholder of a statement."""
    return engine.placeholders(2)[1]


def main():
    import sql_engines

    engines = [("SQLite", lambda: (sql_engines.SqliteEngine(), None))]
    if "--no-postgres" not in sys.argv:
        def postgres():
            server, conn = sql_engines.start_postgres()
            return sql_engines.PostgresEngine(conn), server
        engines.append(("PostgreSQL", postgres))
    for label, start in engines:
        engine, server = start()
        try:
            run(engine, label)
            run_host(engine, label)
        finally:
            if server is not None:
                engine.conn.close()
                server.stop()


if __name__ == "__main__":
    main()
