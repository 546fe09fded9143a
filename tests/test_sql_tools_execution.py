"""Hand-written SQL and catalogue drafts on SQLite, PostgreSQL and MariaDB.

Raw statements compiled with named parameters run with their values bound
and their literals as each engine reads them; a second statement behind the
first is refused, and statements that begin like reads but write (they make
a table, a file, set a pragma) are reported as writes. Catalogue rows read with the queries of examples/catalogue_queries.py become
drafts that, after an overlay, register and serve queries on the same tables.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

import catalogue_queries  # noqa: E402
import sql_engines  # noqa: E402


def make_tables(engine):
    q = engine.quote
    text = "TEXT" if engine.backend != "mysql" else "VARCHAR(64)"
    engine.execute(f"DROP TABLE IF EXISTS {q('fx_docs')}")
    engine.execute(f"DROP TABLE IF EXISTS {q('fx_users')}")
    engine.execute(f"CREATE TABLE {q('fx_users')} ({q('_id')} {text} PRIMARY KEY, name {text} NOT NULL, __present TEXT)")
    engine.execute(
        f"CREATE TABLE {q('fx_docs')} ({q('_id')} {text} PRIMARY KEY, title TEXT, n INTEGER, "
        f"created_by {text} REFERENCES {q('fx_users')}({q('_id')}), "
        f"updated_by {text} REFERENCES {q('fx_users')}({q('_id')}), __present TEXT)"
    )
    users = [("u1", "Ann"), ("u2", "Bob")]
    docs = [("d1", "One", 1, "u1", "u2"), ("d2", "it's :n", 2, "u2", "u2"), ("d3", "Three", 3, "u1", "u1")]
    marks = engine.placeholders(5)
    for u in users:
        engine.execute(f"INSERT INTO {q('fx_users')} VALUES ({marks[0]}, {marks[1]}, ',_id,name,')", list(u))
    for d in docs:
        engine.execute(f"INSERT INTO {q('fx_docs')} VALUES ({', '.join(marks)}, "
                       "',_id,title,n,created_by,updated_by,')", list(d))


def test_named_parameters_bind_on_every_engine(reg, sql_engine):
    make_tables(sql_engine)
    q = sql_engine.quote
    text = (f"SELECT {q('_id')}, title FROM {q('fx_docs')} -- :ignored\n"
            f"WHERE (n = :n OR created_by = :who OR title = ':n') AND n <> :n2 AND created_by = :who "
            f"ORDER BY {q('_id')}")
    stmt = reg.raw_stmt_compile(sql_engine.backend, text, {"n": 1, "who": "u1", "n2": 99})
    assert stmt["isWrite"] is False
    assert stmt["params"] == [1, "u1", 99, "u1"]
    rows = sql_engine.execute(stmt["sql"], stmt["params"]).fetchall()
    assert [tuple(r) for r in rows] == [("d1", "One"), ("d3", "Three")]

    # a literal holding ":n" stays a literal; the value is bound, not spliced
    stmt = reg.raw_stmt_compile(sql_engine.backend, f"SELECT {q('_id')} FROM {q('fx_docs')} WHERE title = :t",
                                {"t": "it's :n"})
    assert [tuple(r) for r in sql_engine.execute(stmt["sql"], stmt["params"]).fetchall()] == [("d2",)]
    attack = {"t": "x' OR '1'='1"}
    stmt = reg.raw_stmt_compile(sql_engine.backend, f"SELECT {q('_id')} FROM {q('fx_docs')} WHERE title = :t", attack)
    assert sql_engine.execute(stmt["sql"], stmt["params"]).fetchall() == []

    # a write with a common table expression is routed as a write, and writes
    write = reg.raw_stmt_compile(
        sql_engine.backend,
        f"UPDATE {q('fx_docs')} SET title = :title WHERE {q('_id')} IN "
        f"(SELECT id FROM (SELECT {q('_id')} AS id FROM {q('fx_docs')} WHERE n >= :min) AS picked)",
        {"title": "changed", "min": 3})
    assert write["isWrite"] is True
    sql_engine.execute(write["sql"], write["params"])
    assert [tuple(r) for r in sql_engine.execute(f"SELECT title FROM {q('fx_docs')} WHERE n = 3").fetchall()] == [
        ("changed",)]


def test_with_delete_is_inferred_as_a_write_and_deletes(reg, sql_engine):
    make_tables(sql_engine)
    q = sql_engine.quote
    text = (f"WITH old AS (SELECT {q('_id')} AS id FROM {q('fx_docs')} WHERE n < :n) "
            f"DELETE FROM {q('fx_docs')} WHERE {q('_id')} IN (SELECT id FROM old)")
    if sql_engine.backend == "mysql":
        # MariaDB has no WITH before DELETE; the inference is the same
        assert reg.raw_stmt_compile("mysql", text, {"n": 2})["isWrite"] is True
        return
    stmt = reg.raw_stmt_compile(sql_engine.backend, text, {"n": 2})
    assert stmt["isWrite"] is True
    sql_engine.execute(stmt["sql"], stmt["params"])
    assert sql_engine.execute(f"SELECT COUNT(*) FROM {q('fx_docs')}").fetchall()[0][0] == 2


def catalogue(engine):
    if engine.backend == "sqlite":
        cat = catalogue_queries.sqlite_catalogue(engine.conn)
    elif engine.backend == "postgres":
        cat = catalogue_queries.postgres_catalogue(lambda t, p: engine.execute(t, p).fetchall())
    else:
        cat = catalogue_queries.mariadb_catalogue(lambda t, p: engine.execute(t, p).fetchall(), "kelvara")
    mine = {"fx_users", "fx_docs"}
    return {"tables": [t for t in cat["tables"] if t["name"] in mine],
            "columns": [c for c in cat["columns"] if c["table"] in mine],
            "fks": [f for f in cat["fks"] if f["table"] in mine]}


def test_catalogue_drafts_register_and_serve_queries(reg, sql_engine):
    make_tables(sql_engine)
    drafts = reg.schema_from_rows(catalogue(sql_engine), sql_engine.backend)
    docs, users = drafts
    assert docs["fields"]["_id"] == {"required": True, "type": "string"}
    assert docs["fields"]["n"] == {"required": False, "type": "int"}
    assert users["fields"]["name"] == {"required": True, "type": "string"}
    # both foreign keys to fx_users survive, in both directions
    assert {k: (r["localField"], r["foreignField"]) for k, r in docs["relations"].items()} == {
        "fx_users_created_by": ("created_by", "_id"), "fx_users_updated_by": ("updated_by", "_id")}
    assert {k: (r["localField"], r["foreignField"]) for k, r in users["relations"].items()} == {
        "fx_docs_created_by": ("_id", "created_by"), "fx_docs_updated_by": ("_id", "updated_by")}

    overlay = [{"name": "fx_docs", "fields": {"title": {"type": "string", "read": ["editor"]}},
                "relations": {"creator": {"model": "fx_users", "type": "one", "localField": "created_by",
                                          "foreignField": "_id"}}}]
    for d in reg.merge_schema(drafts, overlay):
        reg.register(d)
    plan = reg.plan_query("fx_docs($condition: @c) { title, n, created_by }", {"c": {"created_by": "u1"}},
                          {"userId": "x", "roles": ["viewer"]})
    got = sql_engine.find(reg, plan["commands"][0])
    # the overlay's read list holds: a viewer does not get the title
    assert sorted(got, key=lambda d: d["_id"]) == [{"_id": "d1", "created_by": "u1", "n": 1},
                                                  {"_id": "d3", "created_by": "u1", "n": 3}]


# Literals as each engine reads them, and the text it returns for them: a
# ":x" inside one is text, never a placeholder, and the literal reaches the
# engine unchanged.
LITERALS = {
    "sqlite": [
        ("'it''s :x'", "it's :x"),
        ("'C:\\'", "C:\\"),
        ("'a' -- :x '\n", "a"),
        ("/* ':x */ 'a'", "a"),
    ],
    "postgres": [
        ("$$ratio 1:n$$", "ratio 1:n"),
        ("$q$it's $$ :x$q$", "it's $$ :x"),
        ("E'it\\'s :x'", "it's :x"),
        ("e'\\\\:x'", "\\:x"),
        ("'C:\\'", "C:\\"),
        ("'a'::text", "a"),
        ("/* a /* :x */ ':y' */ 'a'", "a"),
        ("'a' -- :x '\n", "a"),
    ],
    "mysql": [
        ("'it\\'s :x'", "it's :x"),
        ("\"say \\\":x\\\"\"", 'say ":x"'),
        ("'C:\\\\'", "C:\\"),
        ("'a' # :x '\n", "a"),
        ("'a' -- :x '\n", "a"),
    ],
}


def server_rows(engine, sql, params):
    """The rows of a statement as the server alone reads it. MariaDB's
    connector looks for "?" in the text itself, with a cruder notion of
    literals and comments than the server's, so there the server prepares
    the statement from its text (PREPARE … FROM) and runs it with the values
    in session variables."""
    if engine.backend != "mysql":
        return [tuple(r) for r in engine.execute(sql, params).fetchall()]
    cur = engine.conn.cursor()
    cur.execute("PREPARE fx_raw FROM ?", (sql,))
    for i, p in enumerate(params):
        cur.execute(f"SET @fx_p{i} = ?", (p,))
    cur.execute("EXECUTE fx_raw" + (" USING " + ", ".join(f"@fx_p{i}" for i in range(len(params))) if params else ""))
    rows = [tuple(r) for r in cur.fetchall()]
    cur.execute("DEALLOCATE PREPARE fx_raw")
    return rows


def test_literals_reach_the_engine_unchanged(reg, sql_engine):
    for literal, value in LITERALS[sql_engine.backend]:
        stmt = reg.raw_stmt_compile(sql_engine.backend, f"SELECT {literal} AS lit, :v AS v", {"v": "bound"})
        assert stmt["params"] == ["bound"]
        assert server_rows(sql_engine, stmt["sql"], stmt["params"]) == [(value, "bound")], literal


# Code that looks like a comment or a quote to another backend.
@pytest.mark.parametrize(
    "backend, text, params, row",
    [
        ("postgres", "SELECT :v::int + 1::int", {"v": "41"}, (42,)),
        ("mysql", "SELECT 5--:v", {"v": 2}, (7,)),  # 5 - (-2): "--" needs a space to open a comment
        ("mysql", "SELECT 1 /*!, :v */", {"v": "run"}, (1, "run")),  # the server runs "/*!" text
        ("sqlite", "SELECT [it's :x] FROM (SELECT :v AS [it's :x])", {"v": "named"}, ("named",)),
    ],
)
def test_code_only_this_backend_reads_as_code(reg, backend, text, params, row, request):
    if backend == "sqlite":
        engine = sql_engines.SqliteEngine()
    elif backend == "postgres":
        engine = sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
    else:
        engine = sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))
    stmt = reg.raw_stmt_compile(backend, text, params)
    assert server_rows(engine, stmt["sql"], stmt["params"]) == [row]


def test_a_write_behind_a_read_is_refused_where_postgres_would_run_it(reg, postgres_conn):
    engine = sql_engines.PostgresEngine(postgres_conn)
    make_tables(engine)
    text = 'SELECT 1; DELETE FROM "fx_docs"'
    # Sent without parameters, PostgreSQL runs both statements.
    postgres_conn.execute(text)
    assert engine.execute('SELECT COUNT(*) FROM "fx_docs"').fetchall() == [(0,)]
    make_tables(engine)
    for params in (None, []):
        with pytest.raises(RuntimeError, match="^原生 SQL 只能包含一条语句：分号之后还有语句$"):
            reg.raw_stmt_compile("postgres", text, params)
    # one statement with a trailing ";" and a comment still runs
    stmt = reg.raw_stmt_compile("postgres", 'SELECT COUNT(*) FROM "fx_docs" WHERE n > :n; -- all of them\n', {"n": 0})
    assert stmt["isWrite"] is False
    assert engine.execute(stmt["sql"], stmt["params"]).fetchall() == [(3,)]


def test_writes_that_begin_like_reads_are_reported_as_writes(reg, sql_engine, tmp_path):
    make_tables(sql_engine)
    q = sql_engine.quote
    backend = sql_engine.backend
    if backend == "postgres":
        sql_engine.execute("DROP TABLE IF EXISTS fx_copy")
        stmt = reg.raw_stmt_compile(backend, f"SELECT {q('_id')}, title INTO fx_copy FROM {q('fx_docs')} "
                                             f"WHERE n >= :n", {"n": 2})
        assert stmt["isWrite"] is True
        sql_engine.execute(stmt["sql"], stmt["params"])
        assert sql_engine.execute("SELECT COUNT(*) FROM fx_copy").fetchall() == [(2,)]
    elif backend == "mysql":
        out = tmp_path / "rows.txt"
        os.chmod(tmp_path, 0o777)
        stmt = reg.raw_stmt_compile(backend, f"SELECT title FROM {q('fx_docs')} WHERE n = :n INTO OUTFILE '{out}'",
                                    {"n": 1})
        assert stmt["isWrite"] is True
        sql_engine.execute(stmt["sql"], stmt["params"])
        assert out.read_text() == "One\n"
    else:
        stmt = reg.raw_stmt_compile(backend, "PRAGMA user_version(7)")
        assert stmt["isWrite"] is True
        sql_engine.execute(stmt["sql"])
        assert sql_engine.execute("PRAGMA user_version").fetchall() == [(7,)]
        # a trigger's body holds statements of its own: still one statement
        trigger = (f"CREATE TRIGGER fx_trim AFTER INSERT ON {q('fx_docs')} BEGIN "
                   f"UPDATE {q('fx_docs')} SET n = CASE WHEN new.n > 9 THEN 9 ELSE new.n END "
                   f"WHERE {q('_id')} = new.{q('_id')}; END;")
        stmt = reg.raw_stmt_compile(backend, trigger)
        assert stmt["isWrite"] is True
        sql_engine.execute(stmt["sql"])
        sql_engine.execute(f"INSERT INTO {q('fx_docs')} ({q('_id')}, n) VALUES ('d9', 50)")
        assert sql_engine.execute(f"SELECT n FROM {q('fx_docs')} WHERE {q('_id')} = 'd9'").fetchall() == [(9,)]
