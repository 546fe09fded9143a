"""Throughput of merge_federated, the in-memory hash join of fetch units.

P parents (users) each with 100 children (posts) spread over the child
result in shuffled order: 10,000 parents give 1,000,000 child rows (the
large case), 1,000 parents give 100,000 (the small case). The figure is
child rows per second of one merge_federated call, the call's conversion of
its arguments and result included, and the ratio of the large to the small
case (linear is 10x). The baseline is a dict-based pure-Python hash join
that builds the same output: a new dict per parent and per child, grouped
by key.

A second measurement, labelled as such, repeats both cases with the child
rows made in the order they are listed (as a driver hands rows over), so
that the rows of one parent lie spread through memory; and CPU time figures
(less disturbed than wall time on a shared machine) for the first workload.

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


def best(fn, repeat, clock=time.perf_counter):
    times = []
    for _ in range(repeat):
        t = clock()
        fn()
        times.append(clock() - t)
    return min(times)


def world_made_in_list_order(parents):
    users = [{"_id": f"u{i:06d}", "age": i % 90, "name": f"user {i}"} for i in range(parents)]
    order = list(range(parents * CHILDREN))
    random.Random(7).shuffle(order)
    posts = [{"_id": f"p{i:08d}", "authorId": f"u{i % parents:06d}", "n": i, "title": "t"} for i in order]
    return users, posts


def main():
    reg = kelvara_py.Registry()
    figures = {}
    cpu = {}  # second measurement, taken after the first on the same rows
    for parents in (1_000, 10_000):
        users, posts = world(parents)
        got = reg.merge_federated(PLAN, [users, posts])
        assert got == python_join(users, posts)
        del got
        core = best(lambda: reg.merge_federated(PLAN, [users, posts]), 3)
        py = best(lambda: python_join(users, posts), 3)
        figures[parents] = (core, py)
        cpu[parents] = best(lambda: reg.merge_federated(PLAN, [users, posts]), 3, time.process_time)
        rows = len(posts)
        print(f"{parents:>6} parents x {CHILDREN} children ({rows:>9,} rows): merge_federated {core:.3f} s "
              f"({rows / core / 1e6:.2f} M rows/s), python hash join {py:.3f} s ({rows / py / 1e6:.2f} M rows/s)")
    ratio = figures[10_000][0] / figures[1_000][0]
    # The same ratio of the Python join shows what the machine's caches add
    # to ten times the work.
    py_ratio = figures[10_000][1] / figures[1_000][1]
    print(f"large / small time ratio: {ratio:.1f}x (linear: 10x); python hash join's own: {py_ratio:.1f}x")

    print("second measurement: CPU time of the same calls, and rows made in list order")
    print(f"  CPU time: merge_federated {cpu[1_000]:.3f} s / {cpu[10_000]:.3f} s, "
          f"ratio {cpu[10_000] / cpu[1_000]:.1f}x")
    made = {}
    for parents in (1_000, 10_000):
        users, posts = world_made_in_list_order(parents)
        assert reg.merge_federated(PLAN, [users, posts]) == python_join(users, posts)
        made[parents] = (best(lambda: reg.merge_federated(PLAN, [users, posts]), 3),
                         best(lambda: python_join(users, posts), 3))
    print(f"  rows made in list order: merge_federated {made[1_000][0]:.3f} s / {made[10_000][0]:.3f} s, "
          f"ratio {made[10_000][0] / made[1_000][0]:.1f}x; python hash join {made[1_000][1]:.3f} s / "
          f"{made[10_000][1]:.3f} s")


if __name__ == "__main__":
    main()
