"""The host library's read against the hand loop it replaces.

`Database.query` (kelvara_py.host) and the hand-written loop of
examples/host_loop.py run the same nested read (1,000 parents with 3 of
their 10 children each, and a paged two-phase read of 50 parents) on the
same connection: plan, translate, execute, restore, finish. The ratio is
the library's cost over the hand loop's (the target is at most 1.05x).

SQLite in process, and PostgreSQL on loopback unless --no-postgres (the
server is started as the tests start it). Each figure is the best of
several repetitions, in milliseconds per read.

Run: .venv/bin/python bench/bench_host_query.py [--no-postgres]
"""

import os
import sys
import time

import kelvara_py
from kelvara_py.host import Database

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "examples"))

import host_loop  # noqa: E402

PARENTS = 1000
CHILDREN = 10
REPEAT = 15

PARENT = {"name": "Parent", "collection": "parents", "idPrefix": "p",
          "fields": {"name": "string", "rank": "int"},
          "relations": {"children": {"model": "Child", "type": "many", "foreignField": "parentId"}}}
CHILD = {"name": "Child", "collection": "children", "idPrefix": "c",
         "fields": {"parentId": "string", "label": "string", "score": "int"}}

READS = {
    "nested": ("Parent { name, rank, children($sort: @cs, $limit: @cl) { label, score } }",
               {"cs": {"score": -1}, "cl": 3}),
    "two-phase page": ("Parent($sort: @s, $skip: @k, $limit: @n) { name, children { label } }",
                       {"s": {"rank": 1, "name": 1}, "k": 100, "n": 50}),
}


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def load(db):
    db.create_tables()
    system = kelvara_py.system_context()
    db.insert_many("Parent", [{"_id": f"p{i:04d}", "name": f"parent {i}", "rank": i % 17} for i in range(PARENTS)],
                   system)
    db.insert_many("Child", [{"_id": f"c{i:04d}-{j:02d}", "parentId": f"p{i:04d}", "label": f"child {j}",
                              "score": (j * 7) % 10} for i in range(PARENTS) for j in range(CHILDREN)], system)


def run(label, db, hand):
    load(db)
    reg = db.registry
    for name, (gql, params) in READS.items():
        assert db.query(gql, params) == hand(reg, gql, params).items
        lib = best(lambda: db.query(gql, params))
        loop = best(lambda: hand(reg, gql, params))
        print(f"{label:<10} {name:<16} db.query {lib:8.2f} ms   hand loop {loop:8.2f} ms   ratio {lib / loop:5.3f}x")


def main():
    reg = kelvara_py.Registry()
    reg.register(PARENT)
    reg.register(CHILD)
    db = Database.sqlite(reg, ":memory:")
    run("sqlite", db, lambda r, g, p: host_loop.query_sqlite(r, db.connection, g, p))
    if "--no-postgres" in sys.argv:
        return
    import psycopg
    from sql_engines import start_postgres

    server, conn = start_postgres()
    try:
        reg = kelvara_py.Registry()
        reg.register(PARENT)
        reg.register(CHILD)
        db = Database.postgres(reg, conn)
        run("postgres", db, lambda r, g, p: host_loop.query_postgres(r, conn, g, p))
    finally:
        conn.close()
        server.stop()
    assert psycopg


if __name__ == "__main__":
    main()
