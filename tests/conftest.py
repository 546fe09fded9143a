"""Shared fixtures: a fresh Registry and the small model worlds the tests use."""

import pytest

import kelvara_py


@pytest.fixture
def reg():
    return kelvara_py.Registry()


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


@pytest.fixture(params=SQL_BACKENDS)
def sql_engine(request):
    """An engine of each backend; server-backed ones share their session server."""
    import sql_engines

    if request.param == "sqlite":
        engine = sql_engines.SqliteEngine()
        yield engine
        engine.conn.close()
    elif request.param == "postgres":
        yield sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
    else:
        yield sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))
