"""Connections as the host library drives them: one statement at a time, and
a transaction around a write that runs several.

Each adapter sets up what the translated SQL needs of its connection and
nothing else: SQLite gets the REGEXP function and case-sensitive LIKE;
PostgreSQL statements go through psycopg's raw cursor ("$n" placeholders
sent as they are) with strings bound untyped, so that JSON text reaches
`jsonb` columns, on the library's own cursors, so the caller's connection
keeps its own adapters; a MySQL/MariaDB connection is used as given.

Transactions nest: the outermost one begins and commits (or rolls back);
when the caller already holds a transaction on the connection the adapter
works inside a savepoint and leaves the commit to the caller.
"""

from __future__ import annotations

import re
import sqlite3
from typing import Any


def _regexp(pattern: Any, value: Any) -> Any:
    if value is None or pattern is None:
        return None
    return re.search(pattern, str(value)) is not None


class SqliteConnection:
    backend = "sqlite"

    def __init__(self, target: Any):
        if isinstance(target, sqlite3.Connection):
            conn = target
        else:
            # Autocommit at the driver level: the adapter says when a
            # transaction begins and ends.
            conn = sqlite3.connect(target, isolation_level=None, check_same_thread=False)
        # "x REGEXP p" calls regexp(p, x); field names in the present marker
        # compare case-sensitively.
        conn.create_function("REGEXP", 2, _regexp, deterministic=True)
        conn.execute("PRAGMA case_sensitive_like = ON")
        self.conn = conn
        self._savepoint = False

    def execute(self, text: str, params: list, fetch: bool) -> Any:
        cur = self.conn.execute(text, params)
        if not fetch:
            return None
        return [d[0] for d in cur.description], cur.fetchall()

    def begin(self) -> None:
        self._savepoint = self.conn.in_transaction
        self.conn.execute("SAVEPOINT kelvara" if self._savepoint else "BEGIN")

    def commit(self) -> None:
        self.conn.execute("RELEASE SAVEPOINT kelvara" if self._savepoint else "COMMIT")

    def rollback(self) -> None:
        if self._savepoint:
            self.conn.execute("ROLLBACK TO SAVEPOINT kelvara")
            self.conn.execute("RELEASE SAVEPOINT kelvara")
        elif self.conn.in_transaction:
            self.conn.execute("ROLLBACK")

    def close(self) -> None:
        self.conn.close()


def _untyped_strings(adapters: Any) -> None:
    from psycopg.types.string import StrDumperUnknown

    adapters.register_dumper(str, StrDumperUnknown)


class PostgresConnection:
    backend = "postgres"

    def __init__(self, conn: Any):
        import psycopg

        self.conn = conn
        self._cursor = psycopg.RawCursor(conn)
        _untyped_strings(self._cursor.adapters)
        self._tx: Any = None

    def execute(self, text: str, params: list, fetch: bool) -> Any:
        cur = self._cursor
        cur.execute(text, params)
        if not fetch:
            return None
        return [d.name for d in cur.description], cur.fetchall()

    def begin(self) -> None:
        # psycopg's transaction block: BEGIN, or a savepoint inside the
        # caller's transaction.
        self._tx = self.conn.transaction()
        self._tx.__enter__()

    def commit(self) -> None:
        tx, self._tx = self._tx, None
        tx.__exit__(None, None, None)

    def rollback(self) -> None:
        tx, self._tx = self._tx, None
        error = _Rollback()
        tx.__exit__(type(error), error, None)

    def close(self) -> None:
        self._cursor.close()


class _Rollback(Exception):
    """Handed to psycopg's transaction block to make it roll back."""


def _autocommit(conn: Any) -> bool:
    value = getattr(conn, "autocommit", None)
    if callable(value):  # PyMySQL: get_autocommit(); autocommit(flag) sets it
        value = conn.get_autocommit() if hasattr(conn, "get_autocommit") else None
    return bool(value)


class MysqlConnection:
    backend = "mysql"

    def __init__(self, conn: Any):
        self.conn = conn
        self._savepoint = False

    def execute(self, text: str, params: list, fetch: bool) -> Any:
        cur = self.conn.cursor()
        try:
            cur.execute(text, tuple(params))
            if not fetch:
                return None
            return [d[0] for d in cur.description], cur.fetchall()
        finally:
            cur.close()

    def begin(self) -> None:
        # Without autocommit the caller's transaction is open already, and
        # START TRANSACTION would commit it: work in a savepoint instead.
        self._savepoint = not _autocommit(self.conn)
        self.execute("SAVEPOINT kelvara" if self._savepoint else "START TRANSACTION", [], False)

    def commit(self) -> None:
        self.execute("RELEASE SAVEPOINT kelvara" if self._savepoint else "COMMIT", [], False)

    def rollback(self) -> None:
        self.execute("ROLLBACK TO SAVEPOINT kelvara" if self._savepoint else "ROLLBACK", [], False)

    def close(self) -> None:
        pass


class DocumentConnection:
    """A pymongo-style database: `db[collection]` with find, aggregate,
    count_documents, insert_one, replace_one, update_many, delete_many and
    find_one_and_update."""

    backend = None

    def __init__(self, database: Any):
        self.db = database

    def run(self, command: dict) -> Any:
        import copy

        coll = self.db[command["collection"]]
        kind = command["kind"]
        if kind in ("find", "findOne"):
            # Some clients add to the filter and projection they are given: pass copies.
            docs = list(coll.find(copy.deepcopy(command["filter"]), copy.deepcopy(command.get("projection"))))
            if kind == "findOne":
                return docs[0] if docs else None
            return docs
        if kind == "aggregate":
            return list(coll.aggregate(copy.deepcopy(command["pipeline"])))
        if kind == "countDocuments":
            return coll.count_documents(copy.deepcopy(command["filter"]))
        if kind == "insertOne":
            coll.insert_one(copy.deepcopy(command["doc"]))
            return None
        if kind == "insertMany":
            for doc in copy.deepcopy(command["docs"]):
                if command.get("upsertById") is True:
                    coll.replace_one({"_id": doc["_id"]}, doc, upsert=True)
                else:
                    coll.insert_one(doc)
            return None
        if kind == "updateMany":
            coll.update_many(copy.deepcopy(command["filter"]), copy.deepcopy(command["update"]))
            return None
        if kind == "deleteMany":
            coll.delete_many(copy.deepcopy(command["filter"]))
            return None
        if kind == "findOneAndUpdate":
            options = command.get("options") or {}
            # pymongo's ReturnDocument.AFTER is True, BEFORE False.
            after = options.get("returnDocument", "after") == "after"
            return coll.find_one_and_update(copy.deepcopy(command["filter"]), copy.deepcopy(command["update"]),
                                            upsert=options.get("upsert") is True, return_document=after)
        raise RuntimeError(f"未知的命令 kind: {kind}")


# ---------------------------------------------------------------- asyncio


class AsyncPostgresConnection:
    """psycopg's AsyncConnection, or any asyncio connection of the same shape."""

    backend = "postgres"

    def __init__(self, conn: Any):
        import psycopg

        self.conn = conn
        self._cursor = psycopg.AsyncRawCursor(conn)
        _untyped_strings(self._cursor.adapters)
        self._tx: Any = None

    async def execute(self, text: str, params: list, fetch: bool) -> Any:
        cur = self._cursor
        await cur.execute(text, params)
        if not fetch:
            return None
        return [d.name for d in cur.description], await cur.fetchall()

    async def begin(self) -> None:
        self._tx = self.conn.transaction()
        await self._tx.__aenter__()

    async def commit(self) -> None:
        tx, self._tx = self._tx, None
        await tx.__aexit__(None, None, None)

    async def rollback(self) -> None:
        tx, self._tx = self._tx, None
        error = _Rollback()
        await tx.__aexit__(type(error), error, None)
