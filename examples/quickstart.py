"""Quickstart: two related models on an embedded SQLite file.

Registers users and posts with role rules, creates their tables from the
models, writes a few documents through the host library, then shows one
nested read for a reader and for a writer, one write refused and one
allowed. The writer reads posts only through the creator grant, so the
owner condition limits their posts; the reader may not see a review note.

Run with: scripts/quickstart
"""

import json
import os
import tempfile

from kelvara_py import Registry, system_context
from kelvara_py.host import Database

USER = {
    "name": "User",
    "collection": "users",
    "fields": {"name": "string", "email": {"type": "string", "read": ["writer"]}, "profile": {"type": "object"}},
    "relations": {"posts": {"model": "Post", "type": "many", "foreignField": "authorId"}},
    "computes": {"postCount": {"agg": {"$count": "posts"}}},
}
POST = {
    "name": "Post",
    "collection": "posts",
    "read": ["reader", "creator"],
    "write": ["writer"],
    "fields": {
        "title": "string",
        "views": "int",
        "authorId": "string",
        "createdBy": "string",
        "reviewNote": {"type": "string", "read": ["writer"]},
        "tags": {"type": "array"},
    },
    "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}},
}

USERS = [
    {"_id": "u1", "name": "Ann", "email": "ann@example.org", "profile": {"city": "Oslo"}},
    {"_id": "u2", "name": "Bob", "email": "bob@example.org", "profile": None},
]
POSTS = [
    ({"_id": "p1", "title": "Hello", "views": 12, "authorId": "u1", "reviewNote": "ok", "tags": ["intro"]}, "u1"),
    ({"_id": "p2", "title": "Tables", "views": 40, "authorId": "u1", "tags": []}, "u1"),
    ({"_id": "p3", "title": "Joins", "views": 7, "authorId": "u1", "reviewNote": None}, "u1"),
    ({"_id": "p4", "title": "Mine", "views": 3, "authorId": "u2"}, "u2"),
]
READER = {"userId": "u9", "roles": ["reader"]}
WRITER = {"userId": "u2", "roles": ["writer"]}


def show(title, value):
    print(f"\n== {title}")
    for doc in value if isinstance(value, list) else [value]:
        print("  " + json.dumps(doc, ensure_ascii=False))


def main():
    reg = Registry()
    reg.register(USER)
    reg.register(POST)
    print("registered:", reg.list())

    path = os.path.join(tempfile.mkdtemp(prefix="kelvara-quickstart-"), "app.db")
    db = Database.sqlite(reg, path, clock=lambda: 1)
    db.create_tables()
    db.insert_many("User", USERS, system_context())
    for post, author in POSTS:
        db.insert("Post", post, {"userId": author, "roles": ["writer"]})

    gql = "User($sort: @s) { name, email, profile, postCount, posts($sort: @ps, $limit: @n) { title, views, reviewNote, tags } }"
    params = {"s": {"name": 1}, "ps": {"views": -1}, "n": 2}
    for who, ctx in (("reader", READER), ("writer", WRITER)):
        show(f"{who} {json.dumps(ctx)}", db.query(gql, params, ctx))

    try:
        db.update("Post", {"_id": "p4"}, {"title": "Edited"}, READER)
    except RuntimeError as refused:
        show("a reader edits a post: refused", {"error": str(refused)})
    show("the writer edits their post: allowed", db.update("Post", {"_id": "p4"}, {"title": "Edited"}, WRITER))
    db.close()


if __name__ == "__main__":
    main()
