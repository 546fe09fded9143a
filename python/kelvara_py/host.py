"""The executing side: a Registry's plans run on a database.

    from kelvara_py import Registry
    from kelvara_py.host import Database

    db = Database.sqlite(reg, "app.db")     # or .postgres(reg, conn), .mysql(reg, conn), .document(reg, db)
    db.create_tables()
    db.insert("User", {"_id": "u1", "name": "Ann"}, ctx)
    db.query("User { name, posts { title } }", params, ctx)

Every method plans through the Registry (permissions, owner conditions,
RBAC) and runs the plan the way the protocols of the core say: two-phase
pages, probes before a write, archives before a removal, relation
predicates resolved to ids, the steps of a nested mutation with their
placeholders. A write that runs several statements runs in one transaction
on SQL: when any statement fails (a refused step, a broken constraint)
nothing of it stays. Errors of the core keep their messages (RuntimeError).

The protocols themselves live in `_protocol` as generators, shared with
`AsyncDatabase`, which runs the same methods over an asyncio connection.
"""

from __future__ import annotations

import inspect
import time
import uuid
from typing import Any, Callable, Mapping

from . import _protocol as proto
from ._connections import (AsyncPostgresConnection, DocumentConnection, MysqlConnection, PostgresConnection,
                           SqliteConnection)
from ._core import Registry
from ._protocol import MutationStopped, SqlWarning

__all__ = ["Database", "AsyncDatabase", "Sources", "SqlWarning", "MutationStopped"]

# An asynchronous computed field's callback: (document, ctx) -> value, or an
# awaitable of it on AsyncDatabase.
AsyncCompute = Callable[[dict, Any], Any]


def _now_ms() -> int:
    return int(time.time() * 1000)


def _new_id() -> str:
    return uuid.uuid4().hex


class _Base:
    """What both drivers share: the Registry, the backend and the callbacks."""

    def __init__(self, registry: Registry, conn: Any, *, clock: Callable[[], int] = _now_ms,
                 new_id: Callable[[], str] = _new_id):
        self.registry = registry
        self.backend: str | None = conn.backend
        self._conn = conn
        self._clock = clock
        self._new_id = new_id
        self._computes: dict[str, AsyncCompute] = {}
        self._compute_fields: dict[str, str] = {}
        self._depth = 0

    @property
    def connection(self) -> Any:
        """The underlying connection (a document database object for .document)."""
        return getattr(self._conn, "conn", None) or getattr(self._conn, "db", None)

    def set_async(self, fn_ref: str, fn: AsyncCompute, field: str | None = None) -> None:
        """Registers the callback of an asynchronous computed field: called as
        fn(document, ctx) for every document a query returns, its value stored
        under `field` (the fn_ref when not given: a compute without "fnRef"
        has its own name as fn_ref)."""
        self._computes[fn_ref] = fn
        if field is not None:
            self._compute_fields[fn_ref] = field

    def _runner(self) -> proto.Runner:
        if self.backend is None:
            return lambda command, finishing=None: _doc_steps(command)
        reg, backend = self.registry, self.backend
        return lambda command, finishing=None: proto.sql_command(reg, backend, command, finishing)

    def _compute_fn(self, fn_ref: str) -> AsyncCompute:
        fn = self._computes.get(fn_ref)
        if fn is None:
            raise RuntimeError(f"异步计算列 {fn_ref} 未注册回调（Database.set_async）")
        return fn

    def _table_statements(self, models: list[str] | None) -> list[str]:
        if self.backend is None:
            return []
        return self.registry.create_tables_sql(self.backend, models)

    def _raw_steps(self, text: str, params: Any, write: bool) -> proto.Steps:
        if self.backend is None:
            raise RuntimeError("raw 仅适用于 SQL 数据源")
        return proto.raw(self.registry, self.backend, text, params, write)


def _doc_steps(command: dict) -> proto.Steps:
    return (yield ("doc", command))


class Database(_Base):
    """A Registry's plans on one blocking connection."""

    @classmethod
    def sqlite(cls, registry: Registry, target: Any, **options: Any) -> Database:
        """A path (":memory:" included) or an open sqlite3 connection."""
        return cls(registry, SqliteConnection(target), **options)

    @classmethod
    def postgres(cls, registry: Registry, conn: Any, **options: Any) -> Database:
        """A psycopg 3 connection."""
        return cls(registry, PostgresConnection(conn), **options)

    @classmethod
    def mysql(cls, registry: Registry, conn: Any, **options: Any) -> Database:
        """A MySQL/MariaDB DB-API connection with "?" placeholders (the
        `mariadb` connector's default). Text columns compare case-sensitively
        only under a binary collation (utf8mb4_bin)."""
        return cls(registry, MysqlConnection(conn), **options)

    @classmethod
    def document(cls, registry: Registry, database: Any, **options: Any) -> Database:
        """A pymongo-style database object."""
        return cls(registry, DocumentConnection(database), **options)

    # ------------------------------------------------------------ driver

    def _drive(self, steps: proto.Steps) -> Any:
        conn = self._conn
        computes = self._computes
        try:
            request = next(steps)
            while True:
                tag = request[0]
                if tag == "sql":
                    answer = conn.execute(request[1], request[2], request[3])
                elif tag == "doc":
                    answer = conn.run(request[1])
                else:
                    fn = computes.get(request[1]) or self._compute_fn(request[1])
                    answer = fn(request[2], request[3])
                request = steps.send(answer)
        except StopIteration as stop:
            return stop.value

    def _write(self, steps: proto.Steps) -> Any:
        """Runs a write's steps in one transaction (SQL): all or nothing."""
        if self.backend is None or self._depth:
            return self._drive(steps)
        self._conn.begin()
        self._depth += 1
        try:
            result = self._drive(steps)
        except BaseException:
            self._depth -= 1
            self._conn.rollback()
            raise
        self._depth -= 1
        self._conn.commit()
        return result

    # ------------------------------------------------------------ tables

    def create_tables(self, models: list[str] | None = None) -> None:
        """Creates the tables of the registered models (or of the named ones)
        where they do not exist yet; nothing to do on a document database."""
        statements = self._table_statements(models)
        if statements:
            self._write(iter_sql(statements))

    # ------------------------------------------------------------ reads

    def query(self, gql: str, params: Any = None, ctx: Any = None) -> list[dict]:
        """The finished documents of a read."""
        return self._drive(proto.query(self.registry, self._runner(), gql, params, ctx, self._compute_fields,
                                       self.backend is not None))

    def query_page(self, gql: str, params: Any = None, ctx: Any = None) -> dict:
        """{"items", "total", "hasMore"} of a paged read."""
        return self._drive(proto.query_page(self.registry, self._runner(), gql, params, ctx, self._compute_fields,
                                            self.backend is not None))

    def count(self, model: str, condition: Any = None, ctx: Any = None) -> int:
        return self._drive(proto.count(self.registry, self._runner(), model, condition, ctx))

    # ------------------------------------------------------------ writes

    def insert(self, model: str, doc: Any, ctx: Any = None) -> dict:
        """The inserted document as stored (defaults, timestamps, the id)."""
        return self._write(proto.insert(self.registry, self._runner(), model, doc, ctx, self._clock(), self._new_id()))

    def insert_many(self, model: str, docs: list, ctx: Any = None) -> list[dict]:
        ids = [self._new_id() for _ in docs]
        return self._write(proto.insert_many(self.registry, self._runner(), model, docs, ctx, self._clock(), ids))

    def update(self, model: str, condition: Any, update: Any, ctx: Any = None, options: Any = None) -> dict | None:
        """Changes one document; returns it as changed, or None when none matched."""
        return self._write(proto.update(self.registry, self._runner(), model, condition, update, ctx, self._clock(),
                                        options))

    def update_many(self, model: str, condition: Any, update: Any, ctx: Any = None) -> None:
        self._write(proto.update_many(self.registry, self._runner(), model, condition, update, ctx, self._clock()))

    def upsert(self, model: str, condition: Any, data: Any, ctx: Any = None, options: Any = None) -> dict | None:
        """Updates the document the condition finds, or inserts one; returns it."""
        return self._write(proto.upsert(self.registry, self._runner(), model, condition, data, ctx, self._clock(),
                                        self._new_id(), options))

    def remove(self, model: str, condition: Any, ctx: Any = None) -> int | None:
        """Removes the matching documents (archived first where the model has
        an archive); returns how many were removed when the plan finds them."""
        return self._write(proto.remove(self.registry, self._runner(), model, condition, ctx, self._clock()))

    def mutate(self, model: str, data: Any, ctx: Any = None) -> list:
        """A nested write (a document with related documents): the ids each
        step wrote, the root's first. All steps or none."""
        ids = [self._new_id() for _ in range(_count_docs(data))]
        return self._write(proto.mutate(self.registry, self._runner(), model, data, ctx, self._clock(), ids))

    def raw(self, text: str, params: Any = None, write: bool = False) -> list[dict] | None:
        """A hand-written statement (`:name` parameters from a dict, or a
        list): rows as dicts for a read. A statement that writes is refused
        unless write=True."""
        if write:
            return self._write(self._raw_steps(text, params, True))
        return self._drive(self._raw_steps(text, params, False))

    def close(self) -> None:
        """Closes what the Database opened itself (a SQLite file it was given by path)."""
        if isinstance(self._conn, SqliteConnection):
            self._conn.close()


def iter_sql(statements: list[str]) -> proto.Steps:
    for text in statements:
        yield ("sql", text, [], False)


def _count_docs(data: Any) -> int:
    """An upper bound of the documents a nested mutation writes: one id each."""
    if isinstance(data, list):
        return sum(_count_docs(d) for d in data)
    if isinstance(data, dict):
        return 1 + sum(_count_docs(v) for v in data.values() if isinstance(v, (dict, list)))
    return 0


class AsyncDatabase(_Base):
    """The same methods over an asyncio connection: psycopg's
    AsyncConnection, or any connection object of the same shape."""

    @classmethod
    def postgres(cls, registry: Registry, conn: Any, **options: Any) -> AsyncDatabase:
        return cls(registry, AsyncPostgresConnection(conn), **options)

    async def _drive(self, steps: proto.Steps) -> Any:
        conn = self._conn
        try:
            request = next(steps)
            while True:
                tag = request[0]
                if tag == "sql":
                    answer = await conn.execute(request[1], request[2], request[3])
                elif tag == "doc":
                    answer = conn.run(request[1])
                else:
                    answer = self._compute_fn(request[1])(request[2], request[3])
                    if inspect.isawaitable(answer):
                        answer = await answer
                request = steps.send(answer)
        except StopIteration as stop:
            return stop.value

    async def _write(self, steps: proto.Steps) -> Any:
        if self._depth:
            return await self._drive(steps)
        await self._conn.begin()
        self._depth += 1
        try:
            result = await self._drive(steps)
        except BaseException:
            self._depth -= 1
            await self._conn.rollback()
            raise
        self._depth -= 1
        await self._conn.commit()
        return result

    async def create_tables(self, models: list[str] | None = None) -> None:
        statements = self._table_statements(models)
        if statements:
            await self._write(iter_sql(statements))

    async def query(self, gql: str, params: Any = None, ctx: Any = None) -> list[dict]:
        return await self._drive(proto.query(self.registry, self._runner(), gql, params, ctx, self._compute_fields,
                                             self.backend is not None))

    async def query_page(self, gql: str, params: Any = None, ctx: Any = None) -> dict:
        return await self._drive(proto.query_page(self.registry, self._runner(), gql, params, ctx,
                                                  self._compute_fields, self.backend is not None))

    async def count(self, model: str, condition: Any = None, ctx: Any = None) -> int:
        return await self._drive(proto.count(self.registry, self._runner(), model, condition, ctx))

    async def insert(self, model: str, doc: Any, ctx: Any = None) -> dict:
        return await self._write(proto.insert(self.registry, self._runner(), model, doc, ctx, self._clock(),
                                              self._new_id()))

    async def insert_many(self, model: str, docs: list, ctx: Any = None) -> list[dict]:
        ids = [self._new_id() for _ in docs]
        return await self._write(proto.insert_many(self.registry, self._runner(), model, docs, ctx, self._clock(), ids))

    async def update(self, model: str, condition: Any, update: Any, ctx: Any = None,
                     options: Any = None) -> dict | None:
        return await self._write(proto.update(self.registry, self._runner(), model, condition, update, ctx,
                                              self._clock(), options))

    async def update_many(self, model: str, condition: Any, update: Any, ctx: Any = None) -> None:
        await self._write(proto.update_many(self.registry, self._runner(), model, condition, update, ctx,
                                            self._clock()))

    async def upsert(self, model: str, condition: Any, data: Any, ctx: Any = None,
                     options: Any = None) -> dict | None:
        return await self._write(proto.upsert(self.registry, self._runner(), model, condition, data, ctx,
                                              self._clock(), self._new_id(), options))

    async def remove(self, model: str, condition: Any, ctx: Any = None) -> int | None:
        return await self._write(proto.remove(self.registry, self._runner(), model, condition, ctx, self._clock()))

    async def mutate(self, model: str, data: Any, ctx: Any = None) -> list:
        ids = [self._new_id() for _ in range(_count_docs(data))]
        return await self._write(proto.mutate(self.registry, self._runner(), model, data, ctx, self._clock(), ids))

    async def raw(self, text: str, params: Any = None, write: bool = False) -> list[dict] | None:
        if write:
            return await self._write(self._raw_steps(text, params, True))
        return await self._drive(self._raw_steps(text, params, False))


class Sources:
    """Databases by data-source name ("default" for models that name none):
    a query whose relations cross sources is planned once, each fetch unit
    runs on its own database, and the rows are joined in memory."""

    def __init__(self, databases: Mapping[str, Database], ds_config: Any = None):
        if "default" not in databases:
            raise ValueError('Sources needs a "default" database')
        self.databases = dict(databases)
        self.registry = self.databases["default"].registry
        if ds_config is None:
            ds_config = {"sources": {name: db.backend or "mongo" for name, db in self.databases.items()
                                     if name != "default"}}
        self.ds_config = ds_config

    def query(self, gql: str, params: Any = None, ctx: Any = None) -> list[dict]:
        reg = self.registry
        plan = reg.plan_federated(gql, params, ctx, self.ds_config)
        results = []
        for entry in plan["sources"]:
            db = self.databases.get(entry["source"])
            if db is None:
                raise RuntimeError(f"数据源 {entry['source']} 未提供数据库")
            results.append(db._drive(proto.run_plan(reg, db._runner(), entry)))
        # Each unit was planned with the caller's permissions; the merge
        # drops the join fields the caller did not ask for.
        return reg.merge_federated(plan, results)
