"""raw_stmt_compile: hand-written SQL with positional or named parameters."""

import pytest


def test_positional_and_absent_params_pass_through(reg):
    assert reg.raw_stmt_compile("mysql", "SELECT ? + ?", [1, "a"]) == {
        "isWrite": False, "params": [1, "a"], "sql": "SELECT ? + ?"}
    assert reg.raw_stmt_compile("sqlite", "DELETE FROM t") == {"isWrite": True, "params": [], "sql": "DELETE FROM t"}


@pytest.mark.parametrize(
    "backend, sql",
    [
        ("postgres", "SELECT * FROM t WHERE a = $1 AND b = $2 OR x = $3"),
        ("mysql", "SELECT * FROM t WHERE a = ? AND b = ? OR x = ?"),
        ("sqlite", "SELECT * FROM t WHERE a = ? AND b = ? OR x = ?"),
    ],
)
def test_named_params_become_backend_placeholders_in_order(reg, backend, sql):
    got = reg.raw_stmt_compile(backend, "SELECT * FROM t WHERE a = :a AND b = :b OR x = :a", {"b": 2, "a": 1})
    assert got == {"isWrite": False, "params": [1, 2, 1], "sql": sql}


@pytest.mark.parametrize(
    "text, out",
    [
        ("SELECT ':a', :b", "SELECT ':a', $1"),
        ("SELECT \"x:a\", :b", "SELECT \"x:a\", $1"),
        ("SELECT `x:a`, :b", "SELECT `x:a`, $1"),
        ("SELECT 'it''s :a', :b", "SELECT 'it''s :a', $1"),
        ("SELECT :b::text", "SELECT $1::text"),
        ("SELECT x::a, :b", "SELECT x::a, $1"),
        ("SELECT :b -- :a\n", "SELECT $1 -- :a\n"),
        ("SELECT /* :a */ :b", "SELECT /* :a */ $1"),
        ("SELECT :b, ':a", "SELECT $1, ':a"),  # an open literal runs to the end
        ("SELECT :b, 1:2", "SELECT $1, 1:2"),
    ],
)
def test_colon_names_outside_code_are_left_alone(reg, text, out):
    assert reg.raw_stmt_compile("pg", text, {"b": "v"}) == {"isWrite": False, "params": ["v"], "sql": out}


def test_values_are_bound_never_spliced(reg):
    attack = "x'; DROP TABLE users; --"
    got = reg.raw_stmt_compile("sqlite", "SELECT * FROM users WHERE name = :n", {"n": attack})
    assert got["sql"] == "SELECT * FROM users WHERE name = ?"
    assert got["params"] == [attack]


@pytest.mark.parametrize(
    "text, params, message",
    [
        ("  \n", None, "原生 SQL 文本为空"),
        ("", {"a": 1}, "原生 SQL 文本为空"),
        ("SELECT 1", 5, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number"),
        ("SELECT 1", True, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 bool"),
        ("SELECT 1", "a", "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 string"),
        ("SELECT :a, :c", {"a": 1}, "原生 SQL 命名参数 :c 未在 params 中提供"),
        ("SELECT ':a'", {"a": 1}, "原生 SQL params 中存在未使用的命名参数: a"),
        ("SELECT :a", {"z": 2, "a": 1, "b": 3}, "原生 SQL params 中存在未使用的命名参数: b, z"),
    ],
)
def test_refusals(reg, text, params, message):
    with pytest.raises(RuntimeError) as e:
        reg.raw_stmt_compile("postgres", text, params)
    assert str(e.value) == message


def test_unknown_backend_is_refused(reg):
    with pytest.raises(RuntimeError, match="^不支持的后端: oracle$"):
        reg.raw_stmt_compile("oracle", "SELECT 1")


@pytest.mark.parametrize(
    "text, is_write",
    [
        ("select 1", False),
        ("(select 1)", False),
        ("  ( SELECT 1)", False),
        ("with x as (select 1) select * from x", False),
        ("SHOW TABLES", False),
        ("TABLE t", False),
        ("EXPLAIN SELECT 1", False),
        ("EXPLAIN DELETE FROM t", False),  # a plan only: nothing runs
        ("EXPLAIN QUERY PLAN SELECT 1", False),
        ("PRAGMA table_info(t)", False),
        ("PRAGMA journal_mode", False),
        ("WITH x AS (SELECT 'delete') SELECT * FROM x", False),
        ("insert into t values (1)", True),
        ("update t set a = 1", True),
        ("-- note\nSELECT 1", True),  # the first word is empty
        ("", True),
        ("WITH d AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM d)", True),
        ("with x as (select 1) update t set a = 1", True),
        ("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", True),
        ("WITH gone AS (DELETE FROM t RETURNING *) SELECT * FROM gone", True),
        ("EXPLAIN ANALYZE DELETE FROM t", True),
        ("EXPLAIN (ANALYZE, BUFFERS) UPDATE t SET a = 1", True),
        ("PRAGMA foreign_keys = OFF", True),
        ("PRAGMA main.user_version=7", True),
        # the call form of a pragma sets its value too, unless the pragma reads
        ("PRAGMA user_version(7)", True),
        ("pragma main.journal_mode (WAL)", True),
        ("PRAGMA main.index_list(t)", False),
        ("PRAGMA integrity_check(10)", False),
        ("PRAGMA optimize", True),  # acts without a value
        ("PRAGMA user_version", False),
        # rows sent INTO a new table, a file or variables
        ("SELECT * INTO new_table FROM t", True),
        ("select a, b into temp t2 from t where a > 1", True),
        ("SELECT a FROM t INTO OUTFILE '/tmp/out.txt'", True),
        ("SELECT a INTO DUMPFILE '/tmp/out.bin' FROM t LIMIT 1", True),
        ("SELECT a INTO @v FROM t LIMIT 1", True),
        ("(SELECT a INTO @v FROM t)", True),
        ("WITH x AS (SELECT 1 AS a) SELECT * INTO t2 FROM x", True),
        ("EXPLAIN ANALYZE SELECT * INTO t2 FROM t", True),
        ("EXPLAIN SELECT * INTO t2 FROM t", False),
        ("SELECT 'INTO', \"into\" FROM t -- into", False),
        ("SELECT * FROM t /* INTO x */", False),
    ],
)
def test_read_write_inference(reg, text, is_write):
    assert reg.raw_stmt_compile("sqlite", text or "x")["isWrite"] is (is_write if text else True)
    if text:
        assert reg.raw_stmt_compile("sqlite", text, None, not is_write)["isWrite"] is (not is_write)


# What the engines show on the literals themselves is in
# test_sql_tools_execution.py; these are the forms a scanner could take for
# a quote when the backend does not.
@pytest.mark.parametrize(
    "backend, text, out",
    [
        ("postgres", "SELECT $1, :b", "SELECT $1, $1"),  # a positional mark opens no dollar quote
        ("postgres", "SELECT a$b$, :b", "SELECT a$b$, $1"),  # nor does a "$" inside a name
        ("postgres", "SELECT name'x', :b", "SELECT name'x', $1"),  # a name ending in "e" is no E'' prefix
        ("postgres", "SELECT 5--:a\n, :b", "SELECT 5--:a\n, $1"),  # "--" always opens a comment here
        ("mysql", "SELECT `a\\`, :b", "SELECT `a\\`, ?"),  # no escapes in quoted names
        ("mysql", "SELECT $$ :b $$", "SELECT $$ ? $$"),
        ("mysql", "SELECT [x :b]", "SELECT [x ?]"),
        ("sqlite", "SELECT $$ :b $$", "SELECT $$ ? $$"),
        ("sqlite", "SELECT :b # :c", "SELECT ? # ?"),
    ],
)
def test_quotes_of_other_backends_are_code(reg, backend, text, out):
    params = {"b": "v", "c": "w"} if ":c" in text else {"b": "v"}
    assert reg.raw_stmt_compile(backend, text, params) == {"isWrite": False, "params": list(params.values()),
                                                          "sql": out}


@pytest.mark.parametrize("backend", ["postgres", "mysql", "sqlite"])
@pytest.mark.parametrize(
    "text",
    [
        "SELECT 1; DELETE FROM t",
        "select 1;delete from t;",
        "SELECT 1; -- the rest\nDROP TABLE t",
        "SELECT ';'; UPDATE t SET a = 1",
        "; DELETE FROM t",
        "SELECT 1;; SELECT 2",
        "BEGIN; DELETE FROM t; COMMIT",
        "CREATE TABLE t (begin INT, x INT); DROP TABLE u",
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; END; DROP TABLE u",
    ],
)
def test_more_than_one_statement_is_refused(reg, backend, text):
    for params, is_write in [(None, None), ([], True), ({}, False)]:
        with pytest.raises(RuntimeError, match="^原生 SQL 只能包含一条语句：分号之后还有语句$"):
            reg.raw_stmt_compile(backend, text, params, is_write)


@pytest.mark.parametrize(
    "backend, text",
    [
        ("postgres", "SELECT 1;"),
        ("postgres", "SELECT 1 ;  -- done\n /* really */ ;\n"),
        ("postgres", "SELECT $$;$$, ';', \";\", E'\\';' /* ; */"),
        ("postgres", "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $$ SELECT 1; SELECT 2 $$;"),
        ("postgres", "CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC INSERT INTO t VALUES (1); "
                     "DELETE FROM t; END"),
        ("mysql", "SELECT 'a\\';', \"b\\\";\" # ;\n;"),
        ("mysql", "CREATE DEFINER = 'me'@'%' PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END IF; "
                  "CASE WHEN 1 THEN SELECT 2; END CASE; WHILE 0 DO SELECT 3; END WHILE; END;"),
        ("sqlite", "CREATE TEMP TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN "
                   "UPDATE t SET a = CASE WHEN a > 1 THEN 1 ELSE 0 END; DELETE FROM u; END;"),
    ],
)
def test_one_statement_with_semicolons_inside_or_after_it_passes(reg, backend, text):
    assert reg.raw_stmt_compile(backend, text)["sql"] == text
