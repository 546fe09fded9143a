"""The host side of the SQL protocol, on real engines.

Three engines run what `dialect_translate` returns:
- SQLite through the standard library, with the REGEXP function a host
  registers on its connection and case-sensitive LIKE;
- PostgreSQL (Debian's server), started here in a temporary directory on a
  loopback port and driven with psycopg's raw cursor, which sends "$n"
  placeholders as they are;
- MariaDB (Debian's server) the same way, standing in for MySQL, driven with
  the `mariadb` connector ("?" placeholders). A MySQL form MariaDB has no
  syntax for (`CAST(? AS JSON)`, `REGEXP_LIKE`; the translator writes none
  today) would be checked with sqlglot's MySQL parser instead of being run;
  `Engine.run` returns None for it.

Servers start once per test session (see the fixtures in conftest.py), with
bounded waits, and are stopped on any exit: a fixture finalizer and an atexit
hook both kill the server's process group and remove its directory.

Tables are made from a model definition by the core's own table
definitions (`Registry.create_tables_sql`): scalar fields as columns,
"object"/"array" fields as one JSON column each, the text column
`__present`, "_id" as the primary key. Documents are loaded the way the insert
translation writes them: JSON text for object and array fields, the present
marker listing the document's declared keys.
"""

from __future__ import annotations

import atexit
import json
import os
import pwd
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

import pytest

START_TIMEOUT = 60.0
STOP_TIMEOUT = 15.0

PG_BIN_DIRS = ["/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"]
MARIADB_SERVERS = ["/usr/sbin/mariadbd", "/usr/sbin/mysqld"]

# MySQL forms MariaDB has no syntax for: checked by parsing, not run.
MYSQL_ONLY = re.compile(r"CAST\(\? AS JSON\)|REGEXP_LIKE\(")


# ---------------------------------------------------------------- documents


def json_text(value) -> str:
    """Compact JSON text with keys in ascending order, as the core writes it."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def field_types(defn: dict) -> dict[str, str]:
    """Field name -> type text ("" when not given), as the registry declares
    them: timestamps, on unless turned off, add "createdAt" and "updatedAt"."""
    out = {}
    for name, spec in (defn.get("fields") or {}).items():
        if isinstance(spec, str):
            out[name] = spec
        elif isinstance(spec, dict):
            out[name] = spec.get("type") or ""
        else:
            out[name] = ""
    if defn.get("timestamps", True) is not False:
        out.setdefault("createdAt", "number")
        out.setdefault("updatedAt", "number")
    return out


def present_value(types: dict[str, str], doc: dict) -> str:
    keys = [k for k in sorted(doc) if k == "_id" or k in types]
    return "," + ",".join(keys) + "," if keys else ",,"


def insert_row(types: dict[str, str], doc: dict) -> dict:
    """Column -> bound value, as an insert writes the document."""
    row = {}
    # "_id" first, whether or not the model declares it.
    for name in ["_id", *(n for n in types if n != "_id")]:
        value = doc.get(name)
        if types.get(name) in ("object", "array") and value is not None:
            value = json_text(value)
        row[name] = value
    row["__present"] = present_value(types, doc)
    return row


# ---------------------------------------------------------------- processes


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Server:
    """A database server in its own process group and directory."""

    name: str
    proc: subprocess.Popen
    workdir: str
    port: int
    log: str
    stopped: bool = field(default=False)

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        for sig, wait in ((signal.SIGTERM, STOP_TIMEOUT), (signal.SIGKILL, STOP_TIMEOUT)):
            if self.proc.poll() is not None:
                break
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
        shutil.rmtree(self.workdir, ignore_errors=True)

    def log_tail(self) -> str:
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


_servers: list[Server] = []


@atexit.register
def _stop_all():
    for s in _servers:
        s.stop()


def _unprivileged(user: str):
    """Popen arguments that run the child as `user` when we are root."""
    if os.geteuid() != 0:
        return {}
    pw = pwd.getpwnam(user)
    return {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}


def _chown_tree(path: str, user: str):
    if os.geteuid() != 0:
        return
    pw = pwd.getpwnam(user)
    for root, dirs, files in os.walk(path):
        os.chown(root, pw.pw_uid, pw.pw_gid)
        for f in files:
            os.chown(os.path.join(root, f), pw.pw_uid, pw.pw_gid)


def _start(name, argv, workdir, port, log, popen_kw) -> Server:
    with open(log, "ab") as out:
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True, **popen_kw)
    server = Server(name, proc, workdir, port, log)
    _servers.append(server)
    return server


def _wait_ready(server: Server, connect):
    deadline = time.monotonic() + START_TIMEOUT
    last = None
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            server.stop()
            raise RuntimeError(f"{server.name} exited with {server.proc.returncode}:\n{server.log_tail()}")
        try:
            return connect()
        except Exception as e:  # not accepting connections yet
            last = e
            time.sleep(0.2)
    tail = server.log_tail()
    server.stop()
    raise RuntimeError(f"{server.name} did not accept connections within {START_TIMEOUT}s ({last}):\n{tail}")


def _pg_bin():
    for d in PG_BIN_DIRS:
        if os.path.exists(os.path.join(d, "postgres")):
            return d
    return None


def start_postgres():
    """(server, connection) or a skip when the server is not installed."""
    bindir = _pg_bin()
    if bindir is None:
        pytest.skip("PostgreSQL server is not installed (scripts/setup installs it)")
    try:
        import psycopg
    except ImportError:
        pytest.skip("psycopg is not installed (scripts/setup installs it)")
    user = "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    # The server runs as another user, who must reach the directory: under
    # root, take it in /tmp rather than in a TMPDIR that may sit in /root.
    base = "/tmp" if os.geteuid() == 0 and os.path.isdir("/tmp") else None
    workdir = tempfile.mkdtemp(prefix="kelvara-pg-", dir=base)
    os.chmod(workdir, 0o755)
    data = os.path.join(workdir, "data")
    log = os.path.join(workdir, "server.log")
    _chown_tree(workdir, user)
    kw = _unprivileged(user)
    subprocess.run([os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                    "--locale=C", "--no-sync"], check=True, capture_output=True, timeout=START_TIMEOUT, cwd=workdir,
                   **kw)
    port = _free_port()
    server = _start("PostgreSQL", [os.path.join(bindir, "postgres"), "-D", data, "-p", str(port),
                                   "-c", "listen_addresses=127.0.0.1", "-c", f"unix_socket_directories={workdir}",
                                   "-c", "fsync=off", "-c", "synchronous_commit=off",
                                   "-c", "full_page_writes=off"],
                    workdir, port, log, kw)

    def connect():
        conn = psycopg.connect(host="127.0.0.1", port=port, user="postgres", dbname="postgres", autocommit=True,
                               connect_timeout=5, cursor_factory=psycopg.RawCursor)
        # Strings go out untyped, so that JSON text reaches jsonb columns as
        # the insert translation binds it.
        from psycopg.types.string import StrDumperUnknown

        conn.adapters.register_dumper(str, StrDumperUnknown)
        return conn

    return server, _wait_ready(server, connect)


def start_mariadb():
    server_bin = next((p for p in MARIADB_SERVERS if os.path.exists(p)), None)
    install = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
    if server_bin is None or install is None:
        pytest.skip("MariaDB server is not installed (scripts/setup installs it)")
    try:
        import mariadb
    except ImportError:
        pytest.skip("the mariadb connector is not installed (scripts/setup installs it)")
    workdir = tempfile.mkdtemp(prefix="kelvara-mariadb-")
    data = os.path.join(workdir, "data")
    log = os.path.join(workdir, "server.log")
    user = pwd.getpwuid(os.geteuid()).pw_name
    subprocess.run([install, "--no-defaults", f"--datadir={data}", f"--user={user}", "--skip-test-db",
                    "--auth-root-authentication-method=normal"],
                   check=True, capture_output=True, timeout=START_TIMEOUT, cwd=workdir)
    port = _free_port()
    server = _start("MariaDB", [server_bin, "--no-defaults", f"--datadir={data}", f"--user={user}",
                                f"--port={port}", "--bind-address=127.0.0.1", f"--socket={workdir}/mysqld.sock",
                                f"--pid-file={workdir}/mysqld.pid", "--skip-grant-tables", "--skip-name-resolve",
                                # Its own temporary files (catalogue queries make some) stay out of a
                                # shared /tmp that other processes clean.
                                f"--tmpdir={workdir}",
                                "--skip-log-bin", "--innodb-buffer-pool-size=32M", "--innodb-flush-log-at-trx-commit=0",
                                # Byte-wise, case-sensitive text, as the document database compares.
                                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_bin",
                                f"--log-error={log}"],
                    workdir, port, log, {})

    def connect():
        conn = mariadb.connect(host="127.0.0.1", port=port, user="root", connect_timeout=5, autocommit=True)
        cur = conn.cursor()
        cur.execute("CREATE DATABASE IF NOT EXISTS kelvara")
        cur.execute("USE kelvara")
        return conn

    return server, _wait_ready(server, connect)


# ---------------------------------------------------------------- engines


class Engine:
    """One connection of one backend: tables from definitions, statements, documents."""

    backend = ""

    def __init__(self, conn):
        self.conn = conn

    # Column types by declared field type.
    def column_type(self, ftype: str) -> str:
        raise NotImplementedError

    def id_type(self) -> str:
        return "TEXT"

    def quote(self, name: str) -> str:
        return '"' + name.replace('"', '""') + '"'

    def placeholders(self, n: int) -> list[str]:
        return ["?"] * n

    def create(self, defn: dict, docs=()):
        """Drops and creates the model's table, then inserts `docs`."""
        types = field_types(defn)
        table = self.quote(defn.get("collection") or defn["name"])
        self.execute(f"DROP TABLE IF EXISTS {table}")
        for text in self.table_statements(defn):
            self.execute(text)
        for doc in docs:
            row = insert_row(types, doc)
            names = ", ".join(self.quote(c) if c != "__present" else c for c in row)
            marks = ", ".join(self.placeholders(len(row)))
            self.execute(f"INSERT INTO {table} ({names}) VALUES ({marks})", list(row.values()))
        # A row without an id joins nothing, and a test over it would pass
        # for the wrong reason.
        missing = self.execute(f"SELECT COUNT(*) FROM {table} WHERE {self.quote('_id')} IS NULL").fetchone()[0]
        assert missing == 0, f"{missing} row(s) of {table} loaded without an id"

    def table_statements(self, defn: dict) -> list[str]:
        """The statements creating the model's table, as the core writes them
        for a host (`create_tables_sql`); a definition the registry refuses
        gets the plain layout: columns by declared type, no keys."""
        import kelvara_py

        reg = kelvara_py.Registry()
        try:
            reg.register(defn)
        except RuntimeError:
            types = field_types(defn)
            cols = [f"{self.quote('_id')} {self.id_type()}"]
            cols += [f"{self.quote(n)} {self.column_type(t)}" for n, t in types.items() if n != "_id"]
            cols.append(f"__present {self.column_type('')}")
            return [f"CREATE TABLE {self.quote(defn.get('collection') or defn['name'])} ({', '.join(cols)})"]
        return reg.create_tables_sql(self.backend, [defn["name"]])

    def execute(self, text, params=()):
        cur = self.conn.cursor()
        cur.execute(text, tuple(params))
        return cur

    def run(self, stmt: dict):
        """The rows of a translated statement, as dicts keyed by column alias."""
        cur = self.execute(stmt["text"], stmt["params"])
        names = [d[0] for d in cur.description]
        return [dict(zip(names, row)) for row in cur.fetchall()]

    def find(self, registry, cmd):
        """Documents of a find: translate, run, restore. None when not runnable here."""
        out = registry.dialect_translate(self.backend, cmd)
        (stmt,) = out["stmts"]
        rows = self.run(stmt)
        if rows is None:
            return None
        return registry.restore_rows(stmt["rowShape"], rows)

    def count(self, registry, cmd):
        out = registry.dialect_translate(self.backend, cmd)
        (stmt,) = out["stmts"]
        rows = self.run(stmt)
        if rows is None:
            return None
        return list(rows[0].values())[0]


class SqliteEngine(Engine):
    backend = "sqlite"

    def __init__(self):
        conn = sqlite3.connect(":memory:", check_same_thread=False)
        conn.isolation_level = None
        # "x REGEXP p" calls regexp(p, x).
        conn.create_function("REGEXP", 2, _regexp, deterministic=True)
        # Field names in the present marker compare case-sensitively.
        conn.execute("PRAGMA case_sensitive_like = ON")
        super().__init__(conn)

    def column_type(self, ftype):
        t = ftype.lower()
        if t in ("number", "float", "double"):
            return "REAL"
        if t in ("int", "integer"):
            return "INTEGER"
        if t in ("bool", "boolean"):
            return "INTEGER"
        return "TEXT"


def _regexp(pattern, value):
    if value is None or pattern is None:
        return None
    return re.search(pattern, str(value)) is not None


class PostgresEngine(Engine):
    backend = "postgres"

    def column_type(self, ftype):
        t = ftype.lower()
        if ftype in ("object", "array"):
            return "jsonb"
        if t in ("number", "float", "double"):
            return "double precision"
        if t in ("int", "integer"):
            return "bigint"
        if t in ("bool", "boolean"):
            return "boolean"
        return "text"

    def placeholders(self, n):
        return [f"${i}" for i in range(1, n + 1)]

    def execute(self, text, params=()):
        cur = self.conn.cursor()
        cur.execute(text, list(params))
        return cur


class MariaEngine(Engine):
    backend = "mysql"

    def column_type(self, ftype):
        t = ftype.lower()
        if ftype in ("object", "array"):
            return "JSON"
        if t in ("number", "float", "double"):
            return "DOUBLE"
        if t in ("int", "integer"):
            return "BIGINT"
        if t in ("bool", "boolean"):
            return "BOOLEAN"
        return "TEXT"

    def quote(self, name):
        return "`" + name.replace("`", "``") + "`"

    def run(self, stmt):
        if MYSQL_ONLY.search(stmt["text"]):
            check_mysql_syntax(stmt["text"])
            return None
        return super().run(stmt)


def check_mysql_syntax(text: str):
    """Fails unless sqlglot's MySQL parser reads the text as one statement."""
    import sqlglot

    parsed = [s for s in sqlglot.parse(text, read="mysql") if s is not None]
    assert len(parsed) == 1, text
