"""restore_query: the rows of a translated read restored and finished in one
call, answering exactly what restore_rows followed by prepare_query answers
(documents, key order, fnRefs, errors), on every engine, whether the fold
finishes the documents itself (a plain selection), finishes them after each
is built, or hands them to the JSON path (computes, per-document rules)."""

import copy
import json

import pytest

import kelvara_py
import sql_engines
from blog_fixture import COMMENT, DATA, OWNER, POST, READER, SHELF, TAG, USER

# The blog world, with a field only readers may read and one that a
# "creator" rule guards document by document.
USER_GUARDED = copy.deepcopy(USER)
USER_GUARDED["fields"]["age"] = {"type": "int", "read": ["reader"]}
USER_GUARDED["fields"]["profile"] = {"type": "object", "read": ["reader", "creator"]}
PLAIN_MODELS = [USER_GUARDED, POST, COMMENT, TAG, SHELF]

# The same tables with computes: a synchronous one on tags, an asynchronous
# one on posts whose inputs the planner injects into the query.
TAG_LOUD = copy.deepcopy(TAG)
TAG_LOUD["computes"] = {"loud": {"type": "string", "fn": True, "depends": ["label"]}}
POST_BLURB = copy.deepcopy(POST)
POST_BLURB["computes"]["blurb"] = {"type": "string", "asyncFn": True, "depends": ["title", "author { name }"]}
COMPUTED_MODELS = [USER, POST_BLURB, COMMENT, TAG_LOUD, SHELF]


def plain_world():
    reg = kelvara_py.Registry()
    for defn in PLAIN_MODELS:
        reg.register(defn)
    return reg


def computed_world(callbacks=True):
    reg = kelvara_py.Registry()
    for defn in COMPUTED_MODELS:
        reg.register(defn)
    if callbacks:
        reg.set_fn("loud", lambda doc: (doc.get("label") or "").upper())
    return reg


WORLDS = {"plain": plain_world, "computed": computed_world}

CASES = [
    pytest.param("plain", "User { name, nick, age, vip }", None, None, id="defaults-stored-nulls-and-absent-fields"),
    pytest.param("plain", "User { name, nick, posts { title, subtitle } }", None, None,
                 id="nulls-of-children-and-a-childless-parent"),
    pytest.param("plain", "User { nick, posts { subtitle, pinned } }", None, None, id="children-whose-values-are-all-null"),
    pytest.param("plain", "Post { subtitle, author { nick, vip } }", None, None, id="to-one-relation"),
    pytest.param("plain", "User { nick, posts { subtitle, comments { note, flag } } }", None, None, id="nested-children"),
    pytest.param("plain", "User { nick, posts { subtitle }, comments { note } }", None, None,
                 id="two-to-many-relations"),
    pytest.param("plain", "Post { meta, labels, comments { extra } }", None, None, id="json-fields"),
    pytest.param("plain", "User { nick, postCount, totalViews, avgViews, maxViews }", None, None, id="aggregates"),
    pytest.param("plain", "User { nick, posts($sort: @s, $limit: @n) { subtitle, pinned } }",
                 {"s": {"views": -1}, "n": 2}, None, id="windowed-children"),
    pytest.param("plain", "Post($sort: @s, $skip: @k, $limit: @n) { subtitle, tags { note } }",
                 {"s": {"views": 1}, "k": 1, "n": 3}, None, id="two-phase-page"),
    pytest.param("plain", "User { name, posts { _id, subtitle } }", None, None, id="child-ids-kept"),
    pytest.param("plain", "Shelf { name, posts { title } }", None, None, id="relation-through-an-array-of-ids"),
    pytest.param("plain", "User { name, age, posts { title } }", None, OWNER, id="role-trims-a-field"),
    pytest.param("plain", "User { name, age, nick }", None, READER, id="role-reads-the-field"),
    pytest.param("plain", "User { name, profile }", None, OWNER, id="per-document-rule"),
    pytest.param("computed", "Post { title, tags { label, loud } }", None, None, id="synchronous-compute"),
    pytest.param("computed", "Post { subtitle, blurb }", None, None, id="injected-dependency"),
]


@pytest.fixture
def blog_engine(sql_engine):
    for defn in PLAIN_MODELS:
        sql_engine.create(defn, DATA[defn["collection"]])
    return sql_engine


def fetch(engine, reg, command, postprocess):
    """The statement's rowShape, column names and rows as the cursor fetched them."""
    (stmt,) = reg.dialect_translate(engine.backend, command, postprocess)["stmts"]
    cur = engine.execute(stmt["text"], stmt["params"])
    rows = cur.fetchall()
    return stmt["rowShape"], [d[0] for d in cur.description], rows


def read_command(engine, reg, plan):
    """The command whose documents are finished; a page's second phase gets
    the ids of its first."""
    if plan["mode"] != "two_phase":
        return plan["commands"][0]
    first, second = plan["commands"]
    shape, names, rows = fetch(engine, reg, first, None)
    ids = [doc["_id"] for doc in reg.restore_rows(shape, rows, names)]
    assert ids
    return json.loads(json.dumps(second).replace('"{{phase1.ids}}"', json.dumps(ids)))


@pytest.mark.parametrize("world, gql, params, ctx", CASES)
def test_restore_query_answers_as_restore_rows_then_prepare_query(blog_engine, world, gql, params, ctx):
    reg = WORLDS[world]()
    plan = reg.plan_query(gql, params, ctx)
    postprocess = plan["postprocess"]
    command = read_command(blog_engine, reg, plan)
    # The statement as a host runs it (lean, for finishing) and the plain one.
    for translated_for in (postprocess, None):
        shape, names, rows = fetch(blog_engine, reg, command, translated_for)
        dict_rows = [dict(zip(names, row)) for row in rows]
        expected = reg.prepare_query(postprocess, reg.restore_rows(shape, rows, names), ctx)
        assert expected["items"]
        for got in (reg.restore_query(shape, rows, names, postprocess, ctx),
                    reg.restore_query(shape, dict_rows, None, postprocess, ctx)):
            assert got == expected
            # The same members in the same order, at every depth.
            assert json.dumps(got) == json.dumps(expected)


def test_fn_refs_of_asynchronous_computes_come_with_the_documents(blog_engine):
    reg = computed_world()
    plan = reg.plan_query("Post { subtitle, blurb }")
    postprocess = plan["postprocess"]
    shape, names, rows = fetch(blog_engine, reg, plan["commands"][0], postprocess)
    done = reg.restore_query(shape, rows, names, postprocess)
    assert done["fnRefs"] == ["blurb"]
    # The injected inputs reach the host's compute, and strip_query removes them.
    assert {d["_id"]: d["author"]["name"] for d in done["items"]}["p4"] == "Bob"
    stripped = reg.strip_query(postprocess, done["items"])["items"]
    assert all("author" not in d and "title" not in d for d in stripped)


def test_without_a_postprocess_the_documents_are_restore_rows_own(blog_engine):
    reg = plain_world()
    plan = reg.plan_query("User { name, nick, posts { subtitle } }")
    shape, names, rows = fetch(blog_engine, reg, plan["commands"][0], None)
    assert reg.restore_query(shape, rows, names) == {"fnRefs": [], "items": reg.restore_rows(shape, rows, names)}


@pytest.fixture
def sqlite_blog():
    engine = sql_engines.SqliteEngine()
    for defn in PLAIN_MODELS:
        engine.create(defn, DATA[defn["collection"]])
    yield engine
    engine.conn.close()


def test_list_and_object_defaults_are_fresh_in_every_document(sqlite_blog):
    reg = plain_world()
    plan = reg.plan_query("Post { labels, meta, comments { extra } }")
    postprocess = plan["postprocess"]
    shape, names, rows = fetch(sqlite_blog, reg, plan["commands"][0], postprocess)
    items = reg.restore_query(shape, rows, names, postprocess)["items"]
    # p3 and p5 store neither labels nor meta; p3 and p5 have no comments,
    # p1's comments mostly store no extra.
    p3, p5 = (next(d for d in items if d["_id"] == i) for i in ("p3", "p5"))
    assert (p3["labels"], p3["meta"], p5["labels"], p5["meta"]) == ([], {}, [], {})
    p3["labels"].append("x")
    p3["meta"]["x"] = 1
    assert (p5["labels"], p5["meta"]) == ([], {})
    extras = [c["extra"] for c in next(d for d in items if d["_id"] == "p1")["comments"]]
    assert extras == [{"k": 1}, {}, {}, {"k": None}]
    extras[1]["x"] = 1
    assert extras[2] == {}


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e), str(e))


GHOST = {"ast": {"model": "Ghost", "fields": ["a"], "relations": {}}, "inject": None}
NO_AST = {"inject": None}

ERRORS = [
    pytest.param(None, None, GHOST, id="unregistered-model"),
    pytest.param(None, None, NO_AST, id="postprocess-without-ast"),
    pytest.param({"present": "__present"}, None, GHOST, id="a-bad-shape-is-reported-first"),
    pytest.param(None, "tuples", GHOST, id="tuple-rows-without-names-are-reported-first"),
    pytest.param(None, "tuples", {1, 2}, id="before-a-postprocess-that-does-not-convert"),
    pytest.param(None, None, {1, 2}, id="a-postprocess-that-does-not-convert"),
]


@pytest.mark.parametrize("bad_shape, rows_as, postprocess", ERRORS)
def test_errors_are_those_of_the_two_calls(sqlite_blog, bad_shape, rows_as, postprocess):
    reg = plain_world()
    plan = reg.plan_query("User { name, posts { title } }")
    shape, names, rows = fetch(sqlite_blog, reg, plan["commands"][0], None)
    shape = bad_shape or shape
    if rows_as == "tuples":
        names = None
    got = outcome(lambda: reg.restore_query(shape, rows, names, postprocess))
    assert got == outcome(lambda: reg.prepare_query(postprocess, reg.restore_rows(shape, rows, names)))
    assert got[0] in (RuntimeError, TypeError)


@pytest.mark.parametrize("callbacks, message", [
    (False, "计算列 loud 未注册同步实现"),
    (True, None),
])
def test_synchronous_compute_errors_are_those_of_prepare_query(sqlite_blog, callbacks, message):
    reg = computed_world(callbacks)
    if callbacks:
        reg.set_fn("loud", lambda doc: 1 / 0)
    plan = reg.plan_query("Post { title, tags { label, loud } }")
    postprocess = plan["postprocess"]
    shape, names, rows = fetch(sqlite_blog, reg, plan["commands"][0], postprocess)
    got = outcome(lambda: reg.restore_query(shape, rows, names, postprocess))
    assert got == outcome(lambda: reg.prepare_query(postprocess, reg.restore_rows(shape, rows, names)))
    assert got[0] is RuntimeError
    if message:
        assert got[1] == message


# Shapes that are not the selection's own, with hand-made rows: a plain
# column under the name of a selected relation (alone, or merged into the
# joined relation's object), a to-one relation the selection reads as
# to-many (finished after the fold), a postprocess of another model
# (finished by the fold, which writes nothing it trims).
def column(alias, path, **flags):
    return {"alias": alias, "path": path, "isArray": flags.get("array", False), "json": flags.get("json", False),
            "one": flags.get("one", False), "ones": flags.get("ones", []), "always": False, "bool": False,
            "subShape": None}


ODD_SHAPES = [
    pytest.param({"columns": [column("_id", ["_id"]), column("author", ["author"], json=True)]},
                 [{"_id": "p1", "author": '{"_id": "u1", "nick": null, "x": 1}'}, {"_id": "p2", "author": None},
                  {"_id": "p3", "author": "[1, 2]"}],
                 "Post { title, author { nick } }", id="plain-column-under-a-relation-name"),
    pytest.param({"columns": [column("_id", ["_id"]), column("a_id", ["author", "_id"], array=True, one=True, ones=[True]),
                              column("a_extra", ["author", "extra"])]},
                 [{"_id": "p1", "a_id": "u1", "a_extra": "kept?"}, {"_id": "p2", "a_id": None, "a_extra": "x"}],
                 "Post { title, author { nick } }", id="plain-column-merged-into-a-joined-relation"),
    pytest.param({"columns": [column("_id", ["_id"]), column("p_id", ["posts", "_id"], array=True, one=True, ones=[True]),
                              column("p_title", ["posts", "title"], array=True, one=True, ones=[True])]},
                 [{"_id": "u1", "p_id": "p1", "p_title": None}, {"_id": "u2", "p_id": None, "p_title": None}],
                 "User { name, posts { title } }", id="to-one-relation-read-as-to-many"),
    pytest.param({"columns": [column("_id", ["_id"]), column("name", ["name"]), column("t", ["tags", "label"], array=True)]},
                 [{"_id": "u1", "name": None, "t": "a"}, {"_id": "u1", "name": "x", "t": None}, {"_id": "u2"}],
                 "Post { subtitle, author { nick } }", id="postprocess-of-another-model"),
]


@pytest.mark.parametrize("shape, rows, gql", ODD_SHAPES)
def test_shapes_other_than_the_selections_own(shape, rows, gql):
    reg = plain_world()
    postprocess = reg.plan_query(gql)["postprocess"]
    expected = reg.prepare_query(postprocess, reg.restore_rows(shape, rows))
    got = reg.restore_query(shape, rows, None, postprocess)
    assert got == expected
    assert json.dumps(got) == json.dumps(expected)


# ---- the host library reads through restore_query


def database(name, reg, engine=None):
    """A host-library Database of the blog world: the document emulator, or
    the SQL engine's connection."""
    from kelvara_py.host import Database

    if name == "doc":
        from doc_engine import DocEngine

        docs = DocEngine(reg)
        for defn in COMPUTED_MODELS:
            docs.insert(defn["collection"], copy.deepcopy(DATA[defn["collection"]]))
        return Database.document(reg, docs.db)
    for defn in COMPUTED_MODELS:
        engine.create(defn, DATA[defn["collection"]])
    return {"sqlite": Database.sqlite, "postgres": Database.postgres, "mysql": Database.mysql}[name](reg, engine.conn)


PAGES = [
    pytest.param("Post($sort: @s, $skip: @k, $limit: @n) { subtitle, blurb }", id="plain-selection"),
    pytest.param("Post($sort: @s, $skip: @k, $limit: @n) { subtitle, blurb, tags { label, loud } }",
                 id="with-a-synchronous-compute"),
]


@pytest.mark.parametrize("gql", PAGES)
def test_a_two_phase_page_is_finished_once(sql_engine, gql):
    """The documents of a page, finished while restored on SQL, are the
    document database's: in the first phase's order, each compute run once
    per document, the injected author there for the asynchronous compute
    and stripped afterwards."""
    seen = {}
    for name in ("doc", sql_engine.backend):
        reg = computed_world(callbacks=False)
        calls = []
        reg.set_fn("loud", lambda doc: calls.append(("loud", doc["label"])) or doc["label"].upper())
        db = database(name, reg, sql_engine)
        db.set_async("blurb", lambda doc, ctx: calls.append(("blurb", doc["_id"])) or
                     f"{doc['title']} by {doc['author']['name']}")
        params = {"s": {"views": -1, "_id": 1}, "k": 1, "n": 3}
        assert reg.plan_query(gql, params)["mode"] == "two_phase"
        seen[name] = db.query(gql, params), sorted(calls)
    docs, calls = seen[sql_engine.backend]
    assert seen[sql_engine.backend] == seen["doc"]
    assert [d["_id"] for d in docs] == ["p2", "p5", "p1"]
    assert [d["blurb"] for d in docs] == ["Beta by Ann", "Eps by Bob", "Alpha by Ann"]
    assert all("author" not in d and "title" not in d for d in docs)
    assert [c for c in calls if c[0] == "blurb"] == [("blurb", "p1"), ("blurb", "p2"), ("blurb", "p5")]


def test_rows_holding_what_the_caller_may_not_read_come_out_without_it(blog_engine):
    """A member reads users through rows fetched for a reader, who may see
    every age and every profile (a statement a host reused, or rows from
    elsewhere): finishing for the member drops the age everywhere and
    keeps a profile only on the member's own document."""
    reg = plain_world()
    gql = "User { name, age, profile, createdBy, posts { title } }"
    reader = reg.plan_query(gql, None, READER)
    shape, names, rows = fetch(blog_engine, reg, reader["commands"][0], reader["postprocess"])
    assert any(r[names.index("age")] is not None for r in rows)
    member = reg.plan_query(gql, None, OWNER)["postprocess"]
    for got in (reg.restore_query(shape, rows, names, member, OWNER)["items"],
                reg.restore_query(shape, [dict(zip(names, r)) for r in rows], None, member, OWNER)["items"]):
        assert got and all("age" not in doc for doc in got)
        assert [doc["_id"] for doc in got if "profile" in doc] == [OWNER["userId"]]
