"""Throughput of merge_federated, the in-memory hash join of fetch units.

P parents (users) each with 100 children (posts) spread over the child
result in shuffled order: 10,000 parents give 1,000,000 child rows (the
large case), 1,000 parents give 100,000 (the small case). The figure is
child rows per second of one merge_federated call, the call's conversion of
its arguments and result included, and the ratio of the large to the small
case (linear is 10x). The baseline is a dict-based pure-Python hash join
that builds the same output: a new dict per parent and per child, grouped
by key.

Run: .venv/bin/python bench/bench_federated_merge.py
"""

import random
import time

import kelvara_py

CHILDREN = 100


def world(parents):
    users = [{"_id": f"u{i:06d}", "age": i % 90, "name": f"user {i}"} for i in range(parents)]
    # keys in byte order, as restore_rows and the module hand rows over
    posts = [{"_id": f"p{i:08d}", "authorId": f"u{i % parents:06d}", "n": i, "title": "t"}
             for i in range(parents * CHILDREN)]
    random.Random(7).shuffle(posts)
    return users, posts


PLAN = {
    "kind": "federated",
    "sources": [{"key": "0"}, {"key": "1"}],
    "join": {"type": "hash", "edges": [
        {"rel": "posts", "local": "_id", "foreign": "authorId", "key": "1", "cardinality": "many", "path": [],
         "parent": "0"}]},
    "maxRowsPerSource": 1_000_000,
}


def python_join(users, posts):
    groups = {}
    for p in posts:
        groups.setdefault(p["authorId"], []).append(dict(p))
    out = []
    for u in users:
        d = dict(u)
        d["posts"] = groups.get(u["_id"], [])
        out.append(d)
    return out


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    reg = kelvara_py.Registry()
    figures = {}
    for parents in (1_000, 10_000):
        users, posts = world(parents)
        got = reg.merge_federated(PLAN, [users, posts])
        assert got == python_join(users, posts)
        del got
        core = best(lambda: reg.merge_federated(PLAN, [users, posts]), 3)
        py = best(lambda: python_join(users, posts), 3)
        figures[parents] = (core, py)
        rows = len(posts)
        print(f"{parents:>6} parents x {CHILDREN} children ({rows:>9,} rows): merge_federated {core:.3f} s "
              f"({rows / core / 1e6:.2f} M rows/s), python hash join {py:.3f} s ({rows / py / 1e6:.2f} M rows/s)")
    ratio = figures[10_000][0] / figures[1_000][0]
    print(f"large / small time ratio: {ratio:.1f}x (linear: 10x)")


if __name__ == "__main__":
    main()
