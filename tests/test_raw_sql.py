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
    ],
)
def test_read_write_inference(reg, text, is_write):
    assert reg.raw_stmt_compile("sqlite", text or "x")["isWrite"] is (is_write if text else True)
    if text:
        assert reg.raw_stmt_compile("sqlite", text, None, not is_write)["isWrite"] is (not is_write)
