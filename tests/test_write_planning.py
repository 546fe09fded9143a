"""Single-document write planning: envelopes, ids, timestamps, update
documents, options, removal with archive, count and exists."""

import pytest

import kelvara_py
from write_worlds import ALICE, EDITOR, register_writes

LOC = {"namespace": None, "source": "default"}
SYSTEM = kelvara_py.system_context()


@pytest.fixture
def w():
    return register_writes(kelvara_py.Registry())


def test_insert_envelope_whole(w):
    plan = w.plan_insert("Note", {"title": "a", "tags": ["x"], "stray": 1}, now=7, new_id="n1", ctx=EDITOR)
    doc = {"_id": "n1", "createdAt": 7, "createdBy": "eve", "tags": ["x"], "title": "a", "updatedAt": 7}
    assert plan == {
        "command": {"kind": "insertOne", "collection": "notes", "doc": doc, **LOC},
        # defaults of the declared fields are filled in what the host returns
        "returns": {**doc, "body": "", "meta": {}, "rank": 0, "secret": "", "views": 0},
    }


@pytest.mark.parametrize(
    "model, data, new_id, expected",
    [
        ("Note", {}, "n9", {"_id": "n9"}),
        ("Note", {"_id": ""}, "n9", {"_id": "n9"}),
        ("Note", {"_id": "x"}, "n9", {"_id": "x"}),
        ("Counter", {"label": "c"}, "ignored", {"label": "c"}),
    ],
)
def test_insert_ids(w, model, data, new_id, expected):
    doc = w.plan_insert(model, data, now=1, new_id=new_id, ctx=SYSTEM)["command"]["doc"]
    assert {k: v for k, v in doc.items() if k in ("_id", "label")} == expected


def test_insert_without_id_prefix_names_the_model(w):
    w.register({"name": "Plain", "fields": {"a": "string"}})
    with pytest.raises(RuntimeError) as e:
        w.plan_insert("Plain", {"a": "x"})
    assert str(e.value) == 'schema "Plain" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix'


def test_insert_keeps_given_created_at_and_overwrites_updated_at(w):
    doc = w.plan_insert("Note", {"createdAt": 5, "updatedAt": 1}, now=9, new_id="n1")["command"]["doc"]
    assert (doc["createdAt"], doc["updatedAt"]) == (5, 9)


@pytest.mark.parametrize(
    "data, update",
    [
        ({"title": "t", "body": None, "_id": "zz"}, {"$set": {"title": "t", "updatedAt": 3}}),
        ({"$unset": {"body": ""}}, {"$unset": {"body": ""}, "$set": {"updatedAt": 3}}),
        ({"$inc": {"views": 1}}, {"$inc": {"views": 1}, "$set": {"updatedAt": 3}}),
        ({"$set": {"title": "t", "body": None}}, {"$set": {"title": "t", "updatedAt": 3}}),
    ],
)
def test_update_documents(w, data, update):
    cmd = w.plan_update("Note", {"_id": "n1"}, data, now=3, ctx=EDITOR)["command"]
    assert cmd == {
        "kind": "findOneAndUpdate",
        "collection": "notes",
        "filter": {"_id": "n1"},
        "update": update,
        "options": {"returnDocument": "after"},
        **LOC,
    }


@pytest.mark.parametrize("data", [{"title": None}, {}, None, {"_id": "x"}])
def test_update_without_fields_fails(w, data):
    with pytest.raises(RuntimeError, match="^没有提供要更新的字段$"):
        w.plan_update("Note", {"_id": "n1"}, data, ctx=EDITOR)


@pytest.mark.parametrize(
    "options, expected",
    [
        (None, {"returnDocument": "after"}),
        ({"returnDocument": "before"}, {"returnDocument": "before"}),
        ({"upsert": True}, {"returnDocument": "after", "upsert": True}),
        ([1], {"returnDocument": "after"}),
    ],
)
def test_update_options(w, options, expected):
    cmd = w.plan_update("Note", {"_id": "n1"}, {"title": "x"}, options, ctx=EDITOR)["command"]
    assert cmd["options"] == expected


def test_remove_with_archive(w):
    plan = w.plan_remove("Note", {"_id": "n1"}, ctx=EDITOR)
    assert plan == {
        "archiveCollection": "notes_deleted",
        "findCommand": {"kind": "find", "collection": "notes", "filter": {"_id": "n1"}, "projection": None, **LOC},
        "deleteCommand": {"kind": "deleteMany", "collection": "notes", "filter": {"_id": "n1"}, **LOC},
    }


def test_remove_without_archive(w):
    w.register({"name": "Log", "collection": "logs", "fields": {"a": "string"}, "_isArchive": True})
    plan = w.plan_remove("Log", {"a": "x"})
    assert (plan["archiveCollection"], plan["findCommand"]) == (None, None)


@pytest.mark.parametrize("condition", [None, {}, [], {"a": []}])
def test_remove_blank_condition_refused_before_permission(w, condition):
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无批量写入权限$"):
        w.plan_remove("Note", condition, ctx={"role": "frozen"})


def test_archive_docs(w):
    plan = w.plan_archive_docs("Note", [{"_id": "n1", "deletedAt": 1}, 5], now=8)
    assert plan == {
        "command": {
            "kind": "insertMany",
            "collection": "notes_deleted",
            "docs": [{"_id": "n1", "deletedAt": 8}, {"deletedAt": 8}],
            "upsertById": True,
            **LOC,
        }
    }
    with pytest.raises(RuntimeError, match="^Schema 未注册: NoteDeletedDeleted$"):
        w.plan_archive_docs("NoteDeleted", [], now=1)


def test_count_and_exists(w):
    assert w.plan_count("Ticket") == {"kind": "countDocuments", "collection": "tickets", "filter": {}, **LOC}
    assert w.plan_exists("Ticket") == w.plan_exists("Ticket", {})
    assert w.plan_exists("Ticket", {"team": "a"}) == {
        "kind": "findOne",
        "collection": "tickets",
        "filter": {"team": "a"},
        "projection": {"_id": 1},
        **LOC,
    }


def test_relation_predicates_refused(w):
    w.register({"name": "Team", "collection": "teams", "idPrefix": "m", "write": ["creator"], "fields": {"name": "string"},
                "relations": {"tickets": {"model": "Ticket"}}})
    cond = {"tickets": {"filter": {}, "agg": "count", "having": {"$gt": 1}}}
    # Planned without a context; under a creator grant the probe cannot judge a predicate.
    for condition in (cond, {"$and": [{"name": "x"}, cond]}):
        with pytest.raises(RuntimeError, match='^关系聚合谓词 "tickets" 的 agg 非法'):
            w.plan_remove("Team", condition)
        with pytest.raises(RuntimeError, match="^单文档写入（update / upsert）不支持关系聚合谓词条件"):
            w.plan_update("Team", condition, {"name": "y"})
    good = {"tickets": {"$exists": True}}
    assert "preCommand" in w.plan_remove("Team", {"$and": [{"name": "x"}, good]})["deleteCommand"]
    with pytest.raises(RuntimeError, match="^按关系聚合谓词删除时无法逐个核验创建者权限"):
        w.plan_remove("Team", good, {"userId": "u", "role": "member"})
    with pytest.raises(RuntimeError, match="^count 不支持关系聚合谓词条件"):
        w.plan_count("Team", cond)
    with pytest.raises(RuntimeError, match="^exists 不支持关系聚合谓词条件"):
        w.plan_exists("Team", cond)


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.plan_insert("Note", {"title": "a"}, new_id="n1"),
        lambda r: r.plan_update("Note", {"_id": "n1"}, {"title": "a"}),
        lambda r: r.plan_remove("Note", {"_id": "n1"}),
        lambda r: r.plan_count("Note"),
    ],
)
def test_context_requirement(w, call):
    w.set_require_context(True)
    with pytest.raises(RuntimeError, match="^ERR_NO_CONTEXT:"):
        call(w)


def test_route_override_reaches_every_command(w):
    plan = w.plan_remove("Note", {"_id": "n1"}, ctx=ALICE, route_override={"source": "s2"})
    assert plan["needsProbe"]["source"] == "s2"
    plan = w.plan_remove("Note", {"_id": "n1"}, ctx=EDITOR, route_override={"namespace": "x"})
    assert plan["findCommand"]["namespace"] == plan["deleteCommand"]["namespace"] == "x"
    w.set_profile("text2query")
    with pytest.raises(RuntimeError, match="route_override"):
        w.plan_exists("Note", None, route_override={"source": "s2"})
