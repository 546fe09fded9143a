"""Single-document write planning and insert translation.

plan_insert and plan_update: microseconds per call, and the ratio to
orjson.loads(orjson.dumps(result)) of the same result, i.e. how far planning
is from the bare cost of handing the answer over as Python objects (the bound
we hold ourselves to is 3x). Then dialect_translate of one insertMany of
10,000 documents per backend, in rows per second.

Run: python bench/bench_write.py
"""

import timeit

import orjson

import kelvara_py

NOTE = {
    "name": "Note",
    "collection": "notes",
    "idPrefix": "n",
    "read": ["creator", "editor"],
    "write": ["creator", "editor"],
    "fields": {
        "title": "string",
        "body": "string",
        "views": "int",
        "tags": "array",
        "meta": "object",
        "secret": {"type": "string", "write": ["editor"]},
        "createdBy": "string",
    },
}
USER = {"userId": "u1", "role": "member"}
DATA = {"title": "t", "body": "b" * 200, "views": 3, "tags": ["a", "b", "c"], "meta": {"k": 1, "l": [1, 2]}}


def per_call(fn, n):
    return min(timeit.repeat(fn, number=n, repeat=5)) / n * 1e6


def main():
    reg = kelvara_py.Registry()
    reg.register(NOTE)
    cases = {
        "plan_insert (member, creator rules)": lambda: reg.plan_insert("Note", DATA, 5, "n1", USER),
        "plan_update (probe answered)": lambda: reg.plan_update(
            "Note", {"_id": "n1"}, DATA, None, 5, USER, True, {"_id": "n1", "createdBy": "u1"}
        ),
        "plan_update (raw operators)": lambda: reg.plan_update(
            "Note", {"_id": "n1"}, {"$inc": {"views": 1}, "$set": {"title": "x"}}, None, 5, USER, True,
            {"_id": "n1", "createdBy": "u1"},
        ),
    }
    for name, fn in cases.items():
        result = fn()
        t = per_call(fn, 20000)
        base = per_call(lambda: orjson.loads(orjson.dumps(result)), 20000)
        print(f"{name:40s} {t:7.2f} us/call   materialise {base:6.2f} us   ratio {t / base:5.2f}")

    docs = [{"_id": f"n{i}", **DATA, "createdBy": "u1", "createdAt": i, "updatedAt": i} for i in range(10000)]
    cmd = reg.plan_archive_docs("Note", docs, 9)["command"]
    cmd = {**cmd, "collection": "notes", "upsertById": False}
    for backend in ("sqlite", "postgres", "mysql"):
        t = min(timeit.repeat(lambda: reg.dialect_translate(backend, cmd), number=1, repeat=5))
        print(f"insertMany of 10,000 documents, {backend:8s} {10000 / t:12,.0f} rows/s ({t * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
