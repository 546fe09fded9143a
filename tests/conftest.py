"""Shared fixtures: a fresh Registry and the blog world most planning tests use."""

import os
import sys

import pytest

import kelvara_py

# The host loop of examples/ is what the SQL tests run.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from pipeline_worlds import register_blog


@pytest.fixture
def reg():
    return kelvara_py.Registry()


@pytest.fixture
def blog():
    """Users with posts (and an aggregate post count), posts with an author,
    comments and tags, and a self-referencing Node model for nesting limits."""
    return register_blog(kelvara_py.Registry())


@pytest.fixture
def t2q_blog():
    """The blog world on a second Registry, under the text2query profile."""
    reg = register_blog(kelvara_py.Registry())
    reg.set_profile("text2query")
    return reg


# ---- SQL engines (tests/sql_engines.py): one server per session and backend.

SQL_BACKENDS = ["sqlite", "postgres", "mysql"]


@pytest.fixture(scope="session")
def postgres_conn():
    from sql_engines import start_postgres

    server, conn = start_postgres()
    yield conn
    conn.close()
    server.stop()


@pytest.fixture(scope="session")
def mariadb_conn():
    from sql_engines import start_mariadb

    server, conn = start_mariadb()
    yield conn
    conn.close()
    server.stop()


def engine_for(request, backend):
    """A fresh engine of the backend for the requesting test (SQLite in
    memory, closed after the test; the servers' shared connections)."""
    import sql_engines

    if backend == "sqlite":
        engine = sql_engines.SqliteEngine()
        request.addfinalizer(engine.conn.close)
        return engine
    if backend == "postgres":
        return sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
    return sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))


@pytest.fixture(params=SQL_BACKENDS)
def sql_engine(request):
    """An engine of each backend; server-backed ones share their session server."""
    return engine_for(request, request.param)


def child_env():
    """This interpreter's environment for the child. Under a sanitizer build
    the child needs the runtimes this process was started with (its test
    runner drops them from the environment), found among its mappings."""
    env = dict(os.environ)
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if len(line.split()) >= 6}
    runtimes = sorted((p for p in paths if os.path.basename(p).startswith(("libasan.so", "libubsan.so"))),
                      key=lambda p: "libasan" not in p)
    if runtimes:
        env.update(LD_PRELOAD=" ".join(runtimes), PYTHONMALLOC="malloc",
                   ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    return env
