"""Quickstart: two related models on an embedded SQLite database.

Registers users and posts with role rules, creates their tables, loads a few
documents, then runs one nested query for a reader and for a writer through
the host loop (examples/host_loop.py): plan, translate, execute, restore,
finalise. The writer reads posts only through the creator grant, so the owner
condition limits their posts; the reader may not see a post's review note.

Run with: scripts/quickstart
"""

import json
import os
import re
import sqlite3
import sys

import kelvara_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_loop import query_sqlite  # noqa: E402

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
    {"_id": "p1", "title": "Hello", "views": 12, "authorId": "u1", "createdBy": "u1", "reviewNote": "ok",
     "tags": ["intro"]},
    {"_id": "p2", "title": "Tables", "views": 40, "authorId": "u1", "createdBy": "u1", "tags": []},
    {"_id": "p3", "title": "Joins", "views": 7, "authorId": "u1", "createdBy": "u1", "reviewNote": None},
    {"_id": "p4", "title": "Mine", "views": 3, "authorId": "u2", "createdBy": "u2"},
]


def sqlite_connection():
    conn = sqlite3.connect(":memory:")
    conn.isolation_level = None
    # The translator writes "x REGEXP p"; LIKE must compare case-sensitively
    # for the present marker.
    conn.create_function("REGEXP", 2, lambda p, x: x is not None and re.search(p, str(x)) is not None)
    conn.execute("PRAGMA case_sensitive_like = ON")
    return conn


def field_types(defn):
    types = {name: spec if isinstance(spec, str) else spec.get("type", "") for name, spec in defn["fields"].items()}
    types.setdefault("createdAt", "number")  # timestamps, added by the registry
    types.setdefault("updatedAt", "number")
    return types


def create_table(conn, defn):
    """Scalar fields as columns, object/array fields as JSON text, and the
    present marker: the fields a stored document has."""
    sql_type = {"int": "INTEGER", "number": "REAL", "bool": "INTEGER"}
    cols = ['"_id" TEXT PRIMARY KEY']
    cols += [f'"{n}" {sql_type.get(t, "TEXT")}' for n, t in field_types(defn).items()]
    conn.execute(f'CREATE TABLE "{defn["collection"]}" ({", ".join(cols)}, __present TEXT)')


def load(conn, defn, docs):
    types = field_types(defn)
    for doc in docs:
        row = {"_id": doc["_id"]}
        for name, t in types.items():
            value = doc.get(name)
            row[name] = json.dumps(value) if t in ("object", "array") and value is not None else value
        row["__present"] = "," + ",".join(sorted(doc)) + ","
        names = ", ".join(f'"{c}"' if c != "__present" else c for c in row)
        conn.execute(f'INSERT INTO "{defn["collection"]}" ({names}) VALUES ({", ".join("?" * len(row))})',
                     list(row.values()))


def main():
    reg = kelvara_py.Registry()
    reg.register(USER)
    reg.register(POST)
    conn = sqlite_connection()
    for defn, docs in ((USER, USERS), (POST, POSTS)):
        create_table(conn, defn)
        load(conn, defn, docs)
    print("registered:", reg.list())

    gql = "User($sort: @s) { name, email, profile, postCount, posts($sort: @ps, $limit: @n) { title, views, reviewNote, tags } }"
    params = {"s": {"name": 1}, "ps": {"views": -1}, "n": 2}
    contexts = {
        "reader": {"userId": "u9", "roles": ["reader"]},
        "writer": {"userId": "u2", "roles": ["writer"]},
    }
    for who, ctx in contexts.items():
        result = query_sqlite(reg, conn, gql, params, ctx)
        print(f"\n== {who} {json.dumps(ctx)}")
        for doc in result.items:
            print("  " + json.dumps(doc, ensure_ascii=False))


if __name__ == "__main__":
    main()
