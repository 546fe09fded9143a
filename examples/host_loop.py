"""The host loop of a read query, written out by hand.

`kelvara_py.host.Database.query` runs this loop for an application; this
file spells it out step by step, and the tests and bench/bench_host_query.py
use it as the reference the library is compared with.

    plan_query (or plan_query_with_count)
      -> for each command: dialect_translate (given the plan's postprocess
         for the documents it finishes) -> execute -> restore_rows
         (the cursor's rows as fetched, with its column names); for the
         documents that are finished, restore_query instead, which restores
         them and does prepare_query's work in the same call
      -> two-phase plans: run phase 1, put its ids in place of "{{phase1.ids}}",
         run phase 2, restore_sort_order
      -> prepare_query, for documents no runner finished (a document database)
      -> (the host runs the asynchronous computes)
      -> strip_query, when dependency injection added anything

One function per database: `query_sqlite` (the standard library's sqlite3),
`query_postgres` (psycopg 3), `query_mysql` (a MySQL/MariaDB DB-API client
such as `mariadb` or `mysql.connector`) and `query_docdb` (a pymongo-style
database object: `db[collection].find(...)` / `.aggregate(...)`). They share
everything but "run one command".

Each returns a `Result`: the final documents and, for paged queries asked
with `with_count=True`, the total and whether another page exists.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from typing import Any, Callable

PHASE1_IDS = "{{phase1.ids}}"


@dataclass
class Result:
    items: list[dict]
    total: int | None = None
    has_more: bool | None = None
    warnings: list[str] = field(default_factory=list)
    unsupported: list[dict] = field(default_factory=list)


def substitute_ids(value: Any, ids: list) -> Any:
    """A copy of `value` with the phase-1 placeholder replaced by `ids`."""
    if value == PHASE1_IDS:
        return ids
    if isinstance(value, dict):
        return {k: substitute_ids(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute_ids(v, ids) for v in value]
    return value


# A command runner takes one planned command and returns its documents (for
# reads) or the count (for "countDocuments"). The command whose documents
# are finished comes with the plan's postprocess and the caller's ctx: an
# SQL translation then leaves out what finishing overwrites or drops, and a
# runner that finishes the documents itself (sql_runner, by restore_query)
# returns prepare_query's answer, {"items", "fnRefs"}, instead of them.
Runner = Callable[..., Any]


def run_query(registry, run: Runner, gql: str, params: dict | None = None, ctx: dict | None = None,
              with_count: bool = False, in_place: bool = False) -> Result:
    """The whole loop over one command runner. `in_place`: documents the
    runner did not finish are restore_rows' own, which finishing may change
    where they are instead of copying them."""
    if with_count:
        plan = registry.plan_query_with_count(gql, params, ctx)
    else:
        plan = registry.plan_query(gql, params, ctx)
    result = Result(items=[])
    commands = plan["commands"]
    postprocess = plan["postprocess"]
    if plan["mode"] == "two_phase":
        first, second = commands
        ids = [doc["_id"] for doc in run(first)]
        fetched = run(substitute_ids(second, ids), postprocess, ctx)
    else:
        (command,) = commands
        fetched = run(command, postprocess, ctx)
    done = fetched if isinstance(fetched, dict) else None
    docs = done["items"] if done is not None else fetched
    if plan["mode"] == "two_phase":
        # Finishing works document by document and keeps the root ids, so
        # finished documents are put in order the same way.
        docs = registry.restore_sort_order(docs, ids, plan["sort"])["items"]

    if postprocess is not None:
        if done is None:
            done = registry.prepare_query(postprocess, docs, ctx, in_place=in_place)
            docs = done["items"]
        # A host with asynchronous computed fields runs done["fnRefs"] here,
        # writing their values into the items, before stripping what
        # dependency injection added (when it added anything).
        if postprocess["inject"] is not None:
            docs = registry.strip_query(postprocess, docs)["items"]
    result.items = docs

    if with_count:
        result.total = run(plan["countCommand"])
        again = registry.plan_query_with_count(gql, params, ctx, total=result.total)
        result.has_more = again["hasMore"]
    return result


def sql_runner(registry, backend: str, execute: Callable[[str, list], tuple[list[str], list[tuple]]],
               diagnostics: Result | None = None) -> Runner:
    """A runner over an SQL connection: `execute(text, params)` returns the
    column names and the rows of one statement."""

    def run(command: dict, postprocess: dict | None = None, ctx: dict | None = None):
        out = registry.dialect_translate(backend, command, postprocess)
        if diagnostics is not None:
            diagnostics.warnings += out["warnings"]
            diagnostics.unsupported += out["unsupported"]
        (stmt,) = out["stmts"]
        names, rows = execute(stmt["text"], stmt["params"])
        if command["kind"] == "countDocuments":
            return int(rows[0][0])
        # The rows as the cursor fetched them, with their column names: no
        # dict per row (a DECIMAL sum comes back as an int or a float).
        if postprocess is not None:
            # Restored and finished in one call: {"items", "fnRefs"}.
            return registry.restore_query(stmt["rowShape"], rows, names, postprocess, ctx)
        return registry.restore_rows(stmt["rowShape"], rows, names)

    return run


def _dbapi_execute(conn, params_as=list):
    def execute(text, params):
        cur = conn.cursor()
        try:
            cur.execute(text, params_as(params))
            names = [d[0] for d in cur.description]
            return names, cur.fetchall()
        finally:
            cur.close()

    return execute


def query_sqlite(registry, conn, gql, params=None, ctx=None, with_count=False) -> Result:
    """`conn` is a sqlite3 connection with a REGEXP function registered."""
    return run_query(registry, sql_runner(registry, "sqlite", _dbapi_execute(conn, tuple)), gql, params, ctx,
                     with_count, in_place=True)


def query_postgres(registry, conn, gql, params=None, ctx=None, with_count=False) -> Result:
    """`conn` is a psycopg 3 connection whose cursors send "$n" placeholders
    as they are (`cursor_factory=psycopg.RawCursor`)."""
    return run_query(registry, sql_runner(registry, "postgres", _dbapi_execute(conn)), gql, params, ctx, with_count,
                     in_place=True)


def query_mysql(registry, conn, gql, params=None, ctx=None, with_count=False) -> Result:
    """`conn` is a DB-API connection of a MySQL or MariaDB client using "?"
    placeholders (the `mariadb` connector's default paramstyle)."""
    return run_query(registry, sql_runner(registry, "mysql", _dbapi_execute(conn, tuple)), gql, params, ctx,
                     with_count, in_place=True)


def docdb_runner(db) -> Runner:
    """A runner over a pymongo-style database."""

    def run(command: dict, postprocess: dict | None = None, ctx: dict | None = None):
        coll = db[command["collection"]]
        kind = command["kind"]
        if kind in ("find", "findOne"):
            # Some clients add to the projection they are given: pass a copy.
            docs = list(coll.find(copy.deepcopy(command["filter"]), copy.deepcopy(command.get("projection"))))
            return docs[:1] if kind == "findOne" else docs
        if kind == "aggregate":
            return list(coll.aggregate(copy.deepcopy(command["pipeline"])))
        if kind == "countDocuments":
            return coll.count_documents(command["filter"])
        raise ValueError(f"not a read command: {kind}")

    return run


def query_docdb(registry, db, gql, params=None, ctx=None, with_count=False) -> Result:
    return run_query(registry, docdb_runner(db), gql, params, ctx, with_count)
