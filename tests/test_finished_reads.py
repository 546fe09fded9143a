"""Reads translated for the host's finishing: given the plan's postprocess,
a SELECT leaves out what finishing overwrites or drops (present markers of
fields that get their defaults, ids of children that are not kept), and
restore_rows followed by prepare_query still gives the documents of the
plain translation, on every engine. The blog world has stored nulls, absent
fields, children whose selected values are all NULL and childless parents."""

import json

import pytest

import kelvara_py
from blog_fixture import DATA, MODELS, register

CASES = [
    pytest.param("User { name, nick, posts { title, subtitle } }", None, id="nulls-and-absent-fields-of-children"),
    pytest.param("User { nick, posts { subtitle } }", None, id="children-whose-values-are-all-null"),
    pytest.param("User { nick, posts($sort: @s, $limit: @n) { subtitle, pinned } }", {"s": {"views": -1}, "n": 2},
                 id="windowed-children"),
    pytest.param("User($condition: @c) { name, posts($limit: @n) { subtitle } }", {"c": {"age": 31}, "n": 1},
                 id="windowed-children-under-a-root-condition"),
    pytest.param("User { name, posts { _id, subtitle } }", None, id="child-ids-kept"),
    pytest.param("Post { subtitle, author { nick, vip } }", None, id="to-one-relation"),
    pytest.param("User { nick, posts { subtitle, comments { note } } }", None, id="nested-children"),
    pytest.param("User { nick, posts { subtitle }, comments { note } }", None, id="two-to-many-relations"),
    pytest.param("User { nick, profile, postCount, totalViews }", None, id="json-field-and-aggregates"),
    pytest.param("Post($sort: @s, $skip: @k, $limit: @n) { subtitle, tags { note } }",
                 {"s": {"views": 1}, "k": 1, "n": 3}, id="two-phase-page"),
]


@pytest.fixture
def blog_engine(sql_engine):
    for defn in MODELS:
        sql_engine.create(defn, DATA[defn["collection"]])
    return sql_engine


def finished(reg, engine, command, postprocess, translated_for):
    (stmt,) = reg.dialect_translate(engine.backend, command, translated_for)["stmts"]
    cur = engine.execute(stmt["text"], stmt["params"])
    docs = reg.restore_rows(stmt["rowShape"], cur.fetchall(), [d[0] for d in cur.description])
    return reg.prepare_query(postprocess, docs, in_place=True)["items"]


@pytest.mark.parametrize("gql, params", CASES)
def test_reads_translated_for_finishing_finish_to_the_same_documents(blog_engine, gql, params):
    reg = register(kelvara_py.Registry())
    plan = reg.plan_query(gql, params)
    postprocess = plan["postprocess"]
    command = plan["commands"][-1]
    if plan["mode"] == "two_phase":
        command = json.loads(json.dumps(command).replace('"{{phase1.ids}}"', '["p2", "p3", "p4", "p6"]'))
    plain = finished(reg, blog_engine, command, postprocess, None)
    lean = finished(reg, blog_engine, command, postprocess, postprocess)
    assert lean == plain
    # The same members in the same order, defaults filled in place included.
    assert json.dumps(lean) == json.dumps(plain)
    assert plain


def test_a_postprocess_of_another_model_changes_nothing(sql_engine):
    reg = register(kelvara_py.Registry())
    command = reg.plan_query("User { nick, posts { subtitle } }")["commands"][0]
    other = reg.plan_query("Post { subtitle }")["postprocess"]
    assert (reg.dialect_translate(sql_engine.backend, command, other)
            == reg.dialect_translate(sql_engine.backend, command))


def test_a_postprocess_without_an_ast_is_refused(reg):
    register(reg)
    command = reg.plan_query("User { nick }")["commands"][0]
    with pytest.raises(RuntimeError, match="^postprocess 缺少 ast$"):
        reg.dialect_translate("sqlite", command, {"inject": None})
