"""Relation predicate: users with at least 3 published posts, over 10,000
users x 20 posts.

On SQLite (in process) and PostgreSQL (a server started on loopback, as the
tests start it), measured in one run:
- statements: our translated statement against the hand-written one, rows
  fetched only;
- documents: ours translated by dialect_translate, executed and restored into
  documents, against the hand-written query with rows made into the same
  documents in Python;
- hand: a hand-written EXISTS (... GROUP BY ... HAVING COUNT(*) >= 3)
  query, rows turned into the same documents in Python;
- planning: plan_query plus dialect_translate of the same query, against
  materialising the plan they return (building the same Python objects from
  its JSON text).

Each figure is the best of several repetitions, in milliseconds.

Run: .venv/bin/python bench/bench_relation_predicate.py [--no-postgres]
"""

import json
import os
import sys
import time

import kelvara_py

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))

USERS = 10_000
POSTS = 20
REPEAT = 5

USER = {"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string"},
        "relations": {"posts": {"model": "Post", "type": "many", "foreignField": "authorId"}}}
POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"authorId": "string", "status": "string", "views": "int"}}

GQL = "User($condition: @c) { name }"
PARAMS = {"c": {"posts": {"$filter": {"status": "published"}, "$count": {"$gte": 3}}}}


def documents():
    users = [{"_id": f"u{i:05d}", "name": f"user {i}"} for i in range(USERS)]
    # User i has (i % 6) published posts among its 20.
    posts = [{"_id": f"p{i:05d}-{j:02d}", "authorId": f"u{i:05d}",
              "status": "published" if j < i % 6 else "draft", "views": j}
             for i in range(USERS) for j in range(POSTS)]
    return users, posts


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def run(engine, label):
    reg = kelvara_py.Registry()
    reg.register(USER)
    reg.register(POST)
    users, posts = documents()
    engine.create(USER, users)
    engine.create(POST, posts)
    if engine.backend == "sqlite":
        engine.execute('CREATE INDEX posts_author ON posts ("authorId")')
    else:
        engine.execute('CREATE INDEX posts_author ON posts ("authorId")')
        engine.execute("ANALYZE")
    q = engine.quote
    ph = engine.placeholders(2)

    plan = reg.plan_query(GQL, PARAMS)
    (command,) = plan["commands"]

    def ours():
        (stmt,) = reg.dialect_translate(engine.backend, command)["stmts"]
        return reg.restore_rows(stmt["rowShape"], engine.run(stmt))

    (stmt,) = reg.dialect_translate(engine.backend, command)["stmts"]

    def ours_statement():
        return engine.execute(stmt["text"], stmt["params"]).fetchall()

    hand_sql = (f"SELECT t.{q('_id')}, t.{q('name')} FROM {q('users')} t WHERE EXISTS (SELECT 1 FROM {q('posts')} c "
                f"WHERE c.{q('authorId')} = t.{q('_id')} AND c.{q('status')} = {ph[0]} GROUP BY c.{q('authorId')} "
                f"HAVING COUNT(*) >= {ph[1]})")

    def hand():
        rows = engine.execute(hand_sql, ["published", 3]).fetchall()
        return [{"_id": i, "name": n} for i, n in rows]

    key = lambda d: d["_id"]  # noqa: E731
    a, b = sorted(ours(), key=key), sorted(hand(), key=key)
    assert [d["_id"] for d in a] == [d["_id"] for d in b], "ours and hand disagree"
    assert len(a) == sum(1 for i in range(USERS) if i % 6 >= 3)

    def planning():
        p = reg.plan_query(GQL, PARAMS)
        return reg.dialect_translate(engine.backend, p["commands"][0])

    texts = (json.dumps(plan), json.dumps(reg.dialect_translate(engine.backend, command)))

    def materialising():
        return json.loads(texts[0]), json.loads(texts[1])

    t_ours, t_hand = best(ours), best(hand)
    t_stmt = best(ours_statement)
    t_hand_stmt = best(lambda: engine.execute(hand_sql, ["published", 3]).fetchall())
    t_plan, t_mat = best(planning, 200), best(materialising, 200)
    print(f"{label:10s} statements: ours {t_stmt:8.2f} ms  hand {t_hand_stmt:8.2f} ms  ratio {t_stmt / t_hand_stmt:5.2f}")
    print(f"{label:10s} documents: ours {t_ours:9.2f} ms  hand {t_hand:9.2f} ms  ours/hand {t_ours / t_hand:5.2f}  "
          f"planning {t_plan * 1000:7.1f} us  materialising {t_mat * 1000:7.1f} us  ratio {t_plan / t_mat:5.2f}")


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
