"""Batch and nested-mutation planning.

plan_insert_many of 10,000 documents and plan_mutation of a user with 100
posts of 10 comments each: milliseconds per call, and the ratio to
orjson.loads(orjson.dumps(result)) of the same result, i.e. how far planning
is from the bare cost of handing the answer over as Python objects (the bound
we hold ourselves to is 3x).

Run: python bench/bench_batch.py
"""

import timeit

import orjson

import kelvara_py

POST = {"name": "Post", "collection": "posts", "idPrefix": "p",
        "read": ["creator", "member"], "write": ["creator", "member"],
        "fields": {"title": "string", "body": "string", "authorId": "string", "tags": "array", "createdBy": "string"},
        "relations": {"comments": {"model": "Comment", "type": "many", "foreignField": "postId"}}}
COMMENT = {"name": "Comment", "collection": "comments", "idPrefix": "c",
           "fields": {"text": "string", "postId": "string", "votes": "int"}}
USER = {"name": "User", "collection": "users", "idPrefix": "u",
        "fields": {"name": "string", "email": "string"},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
        "relations": {"posts": {"model": "Post", "type": "many", "foreignField": "authorId"}}}
CTX = {"userId": "u1", "role": "member"}


def per_call(fn, n):
    return min(timeit.repeat(fn, number=n, repeat=5)) / n * 1e3


def main():
    reg = kelvara_py.Registry()
    for d in (USER, POST, COMMENT):
        reg.register(d)
    docs = [{"title": f"t{i}", "body": "b" * 100, "tags": ["a", "b"]} for i in range(10_000)]
    doc_ids = [f"p{i}" for i in range(10_000)]
    tree = {"name": "Ann", "email": "ann@x",
            "posts": [{"title": f"t{i}", "body": "b" * 100,
                       "comments": [{"text": f"c{i}.{j}", "votes": j} for j in range(10)]} for i in range(100)]}
    tree_ids = [f"n{i}" for i in range(1 + 100 + 1000)]
    cases = {
        "plan_insert_many (10,000 documents)": (lambda: reg.plan_insert_many("Post", docs, 5, doc_ids, CTX), 5),
        "plan_mutation (100 posts x 10 comments)": (lambda: reg.plan_mutation("User", tree, 5, tree_ids, CTX), 20),
    }
    for name, (fn, n) in cases.items():
        result = fn()
        t = per_call(fn, n)
        base = per_call(lambda: orjson.loads(orjson.dumps(result)), n)
        print(f"{name:42s} {t:8.2f} ms/call   materialise {base:7.2f} ms   ratio {t / base:5.2f}")


if __name__ == "__main__":
    main()
