"""The world of the host-library tests: authors and their books, and a
`Database` of it on each of the four engines, with fresh tables, a fixed
clock and ids counted from 1, so that every engine sees the same writes."""

from __future__ import annotations

import itertools

import kelvara_py
from kelvara_py.host import Database

ENGINES = ["doc", "sqlite", "postgres", "mysql"]

EDITOR = {"userId": "ed", "roles": ["editor"]}
READER = {"userId": "rd", "roles": ["reader"]}

AUTHOR = {
    "name": "HAuthor",
    "collection": "h_authors",
    "idPrefix": "a",
    "read": ["reader", "editor"],
    "write": ["editor"],
    "fields": {"name": "string", "active": "bool", "rating": "float", "born": "int", "tags": "array",
               "profile": "object", "createdBy": "string"},
    "relations": {"books": {"model": "HBook", "foreignField": "authorId"}},
    "indexes": [{"keys": {"name": 1}, "options": {"unique": True}}],
}
BOOK = {
    "name": "HBook",
    "collection": "h_books",
    "idPrefix": "b",
    "read": ["reader", "editor"],
    "write": ["editor"],
    "fields": {"title": "string", "pages": "int", "authorId": "string", "isbn": "string", "createdBy": "string"},
    "relations": {"author": {"model": "HAuthor", "type": "one", "localField": "authorId", "foreignField": "_id"}},
    "computes": {"blurb": {"asyncFn": True, "depends": ["title", "pages"]}},
    "indexes": [{"keys": {"isbn": 1}, "options": {"unique": True}}],
}
TABLES = ["h_authors", "h_books", "h_authors_deleted", "h_books_deleted"]
AUTHOR_FIELDS = ["_id", "name", "active", "rating", "born", "tags", "profile", "createdBy", "createdAt", "updatedAt"]
BOOK_FIELDS = ["_id", "title", "pages", "authorId", "isbn", "createdBy", "createdAt", "updatedAt"]


def register_world(reg):
    reg.register(AUTHOR)
    reg.register(BOOK)
    return reg


def drop_tables(execute, quote):
    for table in TABLES:
        execute(f"DROP TABLE IF EXISTS {quote(table)}")


def make_database(name, request, *, clock=None, new_id=None) -> Database:
    """A Database of the world on engine `name`, its tables made empty."""
    reg = register_world(kelvara_py.Registry())
    counter = itertools.count(1)
    options = {
        "clock": clock or (lambda: 1000),
        "new_id": new_id or (lambda: f"id{next(counter):03d}"),
    }
    if name == "doc":
        from doc_engine import DocEngine

        return Database.document(reg, DocEngine(reg).db, **options)
    if name == "sqlite":
        db = Database.sqlite(reg, ":memory:", **options)
        request.addfinalizer(db.close)
    elif name == "postgres":
        conn = request.getfixturevalue("postgres_conn")
        drop_tables(lambda t: conn.execute(t), lambda n: '"' + n + '"')
        db = Database.postgres(reg, conn, **options)
    else:
        conn = request.getfixturevalue("mariadb_conn")
        drop_tables(lambda t: conn.cursor().execute(t), lambda n: "`" + n + "`")
        db = Database.mysql(reg, conn, **options)
    db.create_tables()
    return db
