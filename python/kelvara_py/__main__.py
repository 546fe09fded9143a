"""The command line: `python -m kelvara_py` or `kelvara`.

    kelvara plan  --models FILE [--params JSON] [--ctx JSON] GQL
    kelvara sql   --models FILE --backend sqlite|postgres|mysql [--params JSON] [--ctx JSON] GQL
    kelvara query --db URL --models FILE [--params JSON] [--ctx JSON] GQL
    kelvara introspect --db URL [--overlay FILE] [--schema NAME]

FILE holds a JSON list of model definitions. URL is sqlite:///path (four
slashes for an absolute path), postgresql://… or mysql://user:pass@host:port/db.
Results are printed as JSON; a failure prints the core's message and exits 1.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Sequence
from urllib.parse import unquote, urlparse

from . import catalogue
from ._core import Registry
from .host import Database

PRESENT_COLUMN = "__present"
ARCHIVE_SUFFIX = "_deleted"


def _json_arg(text: str | None) -> Any:
    return None if text is None else json.loads(text)


def _registry(models_file: str) -> Registry:
    with open(models_file, encoding="utf-8") as f:
        models = json.load(f)
    if isinstance(models, dict):
        models = [models]
    reg = Registry()
    for defn in models:
        reg.register(defn)
    return reg


def connect(url: str) -> tuple[str, Any]:
    """(backend, connection) for a database URL."""
    parsed = urlparse(url)
    scheme = parsed.scheme.lower()
    if scheme == "sqlite":
        import sqlite3

        path = url[len("sqlite://"):]
        path = path[1:] if path.startswith("/") else path
        return "sqlite", sqlite3.connect(path or ":memory:", isolation_level=None)
    if scheme in ("postgres", "postgresql"):
        import psycopg

        return "postgres", psycopg.connect(url, autocommit=True)
    if scheme in ("mysql", "mariadb"):
        import mariadb

        return "mysql", mariadb.connect(host=parsed.hostname or "127.0.0.1", port=parsed.port or 3306,
                                        user=unquote(parsed.username or "root"),
                                        password=unquote(parsed.password or ""),
                                        database=parsed.path.lstrip("/") or None, autocommit=True)
    raise SystemExit(f"unsupported database URL: {url} (sqlite:///path, postgresql://…, mysql://…)")


def open_database(reg: Registry, url: str) -> Database:
    backend, conn = connect(url)
    if backend == "sqlite":
        return Database.sqlite(reg, conn)
    if backend == "postgres":
        return Database.postgres(reg, conn)
    return Database.mysql(reg, conn)


def read_catalogue(url: str, schema: str | None = None) -> tuple[str, dict]:
    """(backend, catalogue rows) of the database at `url`."""
    backend, conn = connect(url)
    if backend == "sqlite":
        return backend, catalogue.sqlite_catalogue(conn)
    if backend == "postgres":
        import psycopg

        cur = psycopg.RawCursor(conn)
        return backend, catalogue.postgres_catalogue(lambda t, p: cur.execute(t, p).fetchall(), schema or "public")

    def rows_of(text: str, params: list) -> list:
        cur = conn.cursor()
        cur.execute(text, tuple(params))
        return cur.fetchall()

    database = schema or urlparse(url).path.lstrip("/")
    return backend, catalogue.mariadb_catalogue(rows_of, database)


def _plan(args: argparse.Namespace) -> Any:
    reg = _registry(args.models)
    return reg.plan_query(args.gql, _json_arg(args.params), _json_arg(args.ctx))


def _sql(args: argparse.Namespace) -> Any:
    reg = _registry(args.models)
    plan = reg.plan_query(args.gql, _json_arg(args.params), _json_arg(args.ctx))
    return [reg.dialect_translate(args.backend, command) for command in plan["commands"]]


def _query(args: argparse.Namespace) -> Any:
    reg = _registry(args.models)
    return open_database(reg, args.db).query(args.gql, _json_arg(args.params), _json_arg(args.ctx))


def _introspect(args: argparse.Namespace) -> Any:
    backend, rows = read_catalogue(args.db, args.schema)
    drafts = Registry().schema_from_rows(rows, backend)
    # A table "{t}_deleted" beside "t" is t's archive, which registering t
    # derives again: drafting it too would claim its place twice.
    tables = {d.get("collection") for d in drafts}
    drafts = [d for d in drafts if not (str(d.get("collection", "")).endswith(ARCHIVE_SUFFIX)
                                        and d["collection"][: -len(ARCHIVE_SUFFIX)] in tables)]
    # The present marker is the layout's own column, not a field of the model.
    for draft in drafts:
        (draft.get("fields") or {}).pop(PRESENT_COLUMN, None)
    if args.overlay:
        with open(args.overlay, encoding="utf-8") as f:
            drafts = Registry().merge_schema(drafts, json.load(f))
    return drafts


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="kelvara", description="Kelvara: plan, translate and run GQL reads.")
    sub = p.add_subparsers(dest="command", required=True)

    def query_args(s: argparse.ArgumentParser) -> None:
        s.add_argument("--models", required=True, help="JSON file: a list of model definitions")
        s.add_argument("--params", help="the query's params as JSON")
        s.add_argument("--ctx", help="the caller's context as JSON")
        s.add_argument("gql")

    s = sub.add_parser("plan", help="GQL and params -> the plan as JSON")
    query_args(s)
    s.set_defaults(run=_plan)
    s = sub.add_parser("sql", help="GQL and params -> the SQL statements of a backend")
    s.add_argument("--backend", required=True, help="sqlite, postgres or mysql")
    query_args(s)
    s.set_defaults(run=_sql)
    s = sub.add_parser("query", help="run a read against a database, print the documents")
    s.add_argument("--db", required=True, help="sqlite:///path, postgresql://… or mysql://…")
    query_args(s)
    s.set_defaults(run=_query)
    s = sub.add_parser("introspect", help="model definitions drafted from a database's catalogue")
    s.add_argument("--db", required=True, help="sqlite:///path, postgresql://… or mysql://…")
    s.add_argument("--overlay", help="JSON file: definitions merged over the drafts")
    s.add_argument("--schema", help="PostgreSQL schema (public) or MySQL database (the URL's)")
    s.set_defaults(run=_introspect)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        result = args.run(args)
    except RuntimeError as e:
        print(f"kelvara: {e}", file=sys.stderr)
        return 1
    json.dump(result, sys.stdout, ensure_ascii=False, indent=2, default=str)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
