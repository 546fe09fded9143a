"""Planning of batch inserts and updates, upserts and nested mutations:
envelopes, id consumption, messages and who may overwrite what."""

import pytest

import kelvara_py
from batch_worlds import USER, register_batch
from write_worlds import AGENT, ALICE, EDITOR, register_writes

NO_IDS = "Host 供给的 newId 数量不足"
MEMBER = {**{k: v for k, v in USER.items() if k != "relations"}, "name": "Member", "collection": "members",
          "read": ["creator"]}


@pytest.fixture
def breg():
    return register_batch(register_writes(kelvara_py.Registry()))


def test_insert_many_of_nothing_plans_nothing(breg):
    assert breg.plan_insert_many("Post", []) == {"command": None, "returns": []}


def test_insert_many_takes_host_ids_only_where_needed(breg):
    plan = breg.plan_insert_many("Post", [{"_id": "a"}, {}, {"title": "t"}], 7, ["n1", 5, None, "n2"])
    docs = plan["command"]["docs"]
    assert [d["_id"] for d in docs] == ["a", "n1", "n2"]
    assert plan["command"]["kind"] == "insertMany"
    # What the host hands back is each document completed with its defaults.
    assert [r["_id"] for r in plan["returns"]] == ["a", "n1", "n2"] and plan["returns"][0]["tags"] == []
    assert all(d["createdAt"] == 7 and d["updatedAt"] == 7 for d in docs)
    with pytest.raises(RuntimeError, match=NO_IDS):
        breg.plan_insert_many("Post", [{"_id": "a"}, {}, {}], 0, ["n1"])


def test_insert_many_sets_the_caller_as_creator(breg):
    docs = breg.plan_insert_many("Note", [{"title": "a", "createdBy": "bob"}], 1, ["n1"], ALICE)["command"]["docs"]
    assert docs[0]["createdBy"] == "alice"


@pytest.mark.parametrize("ctx", [None, EDITOR])
@pytest.mark.parametrize("condition", [None, {}, {"tags": []}, []])
def test_update_many_refuses_a_blank_condition(breg, condition, ctx):
    with pytest.raises(RuntimeError, match="ERR_PERMISSION:无批量写入权限"):
        breg.plan_update_many("Note", condition, {"title": "x"}, 1, ctx)


@pytest.mark.parametrize("condition", ["title", [{"title": "a"}], 5, True])
def test_update_many_never_widens_a_condition_that_is_not_an_object(breg, condition):
    with pytest.raises(RuntimeError, match="updateMany 的条件必须是对象"):
        breg.plan_update_many("Note", condition, {"title": "x"}, 1, EDITOR)


@pytest.mark.parametrize(("model", "update"), [
    ("Post", {"$set": {"updatedAt": 9}}),
    ("Comment", {"$set": {}}),
])
def test_update_many_of_no_data(breg, model, update):
    assert breg.plan_update_many(model, {"title": "a"} if model == "Post" else {"text": "a"}, {}, 9)["command"]["update"] == update


def test_update_many_confines_creator_only_writers_and_rbac_rows(breg):
    mine = breg.plan_update_many("Note", {"title": "a"}, {"title": "b"}, 1, ALICE)["command"]["filter"]
    assert mine == {"$and": [{"title": "a"}, {"createdBy": "alice"}]}
    assert breg.plan_update_many("Note", {"title": "a"}, {"title": "b"}, 1, EDITOR)["command"]["filter"] == {"title": "a"}
    rows = breg.plan_update_many("Ticket", {"team": "x"}, {"title": "b"}, 1, AGENT)["command"]["filter"]
    assert rows == {"$and": [{"team": "x"}, {"state": "open"}]}


@pytest.mark.parametrize(("options", "returned"), [(None, "after"), ({"returnNew": False}, "before"),
                                                  ({"returnNew": 1, "other": 2}, "after")])
def test_upsert_envelope(breg, options, returned):
    cmd = breg.plan_upsert("Post", {"_id": "p1"}, {"title": "t"}, options, 3, "", None)["command"]
    assert cmd["kind"] == "findOneAndUpdate" and cmd["filter"] == {"_id": "p1"}
    assert cmd["options"] == {"returnDocument": returned, "upsert": True}
    assert cmd["update"] == {"$set": {"title": "t", "updatedAt": 3}, "$setOnInsert": {"createdAt": 3}}


@pytest.mark.parametrize(("condition", "data", "new_id", "on_insert"), [
    ({"_id": "u1"}, {"name": "x"}, "fresh", {"createdAt": 1, "createdBy": "u1"}),
    ({"email": "e"}, {"name": "x"}, "fresh", {"_id": "fresh", "createdAt": 1, "createdBy": "fresh"}),
    ({"email": "e"}, {"_id": "   ", "name": "x"}, "fresh", {"createdAt": 1}),
    ({"email": "e"}, {"_id": "own"}, "fresh", {"_id": "own", "createdAt": 1, "createdBy": "own"}),
    ({"email": "e"}, {"name": "x", "createdAt": 5}, "fresh", {"_id": "fresh", "createdAt": 5, "createdBy": "fresh"}),
])
def test_upsert_insert_branch_without_a_caller(breg, condition, data, new_id, on_insert):
    # The profile pattern: without a user, the creator is the document itself.
    breg.register(MEMBER)
    update = breg.plan_upsert("Member", condition, data, None, 1, new_id)["command"]["update"]
    assert update["$setOnInsert"] == on_insert
    assert "_id" not in update["$set"] and "createdAt" not in update["$set"]


def test_upsert_records_the_calling_user_as_creator(breg):
    # A caller never plants a document under somebody else's name.
    for data in ({"title": "t"}, {"title": "t", "createdBy": "bob"}):
        update = breg.plan_upsert("Note", {"_id": "n9"}, data, None, 1, "", ALICE)["command"]["update"]
        assert update["$setOnInsert"]["createdBy"] == "alice" and "createdBy" not in update["$set"]


def test_upsert_keeps_created_at_of_a_model_without_timestamps(breg):
    update = breg.plan_upsert("Comment", {"_id": "c1"}, {"text": "t", "createdAt": 5}, None, 1)["command"]["update"]
    assert update == {"$set": {"text": "t"}, "$setOnInsert": {"createdAt": 5}}


def test_upsert_needs_the_update_grant_and_confines_the_update(breg):
    breg.set_rbac({"mode": "overlay", "grants": [
        {"role": "agent", "model": "Ticket", "actions": ["read", "insert", "update"], "condition": {"state": "open"}},
        {"role": "clerk", "model": "Ticket", "actions": ["read", "insert"]},
    ]})
    with pytest.raises(RuntimeError, match="ERR_PERMISSION|RBAC|rbac|权限"):
        breg.plan_upsert("Ticket", {"_id": "t1"}, {"title": "x"}, None, 1, "", {"userId": "c", "role": "clerk"})
    filt = breg.plan_upsert("Ticket", {"_id": "t1"}, {"title": "x"}, None, 1, "", AGENT)["command"]["filter"]
    assert filt == {"$and": [{"_id": "t1"}, {"state": "open"}]}
    filt = breg.plan_upsert("Note", {"_id": "n1"}, {"title": "x"}, None, 1, "", ALICE)["command"]["filter"]
    assert filt == {"$and": [{"_id": "n1"}, {"createdBy": "alice"}]}
    assert breg.plan_upsert("Note", {"_id": "n1"}, {"title": "x"}, None, 1, "", EDITOR)["command"]["filter"] == {"_id": "n1"}


# ---- nested mutations


def steps_of(plan):
    return [(s["model"], s["command"]["kind"]) for s in plan["steps"]]


def test_mutation_orders_steps_depth_first_with_placeholders(breg):
    data = {"name": "a", "posts": [{"title": "x", "comments": [{"text": "c"}]}, None, 5], "profile": {"bio": "b"}}
    plan = breg.plan_mutation("User", data, 4, ["u1", "p1", "c1", "p2", "f1"])
    assert steps_of(plan) == [("User", "insertOne"), ("Post", "insertOne"), ("Comment", "insertOne"),
                              ("Post", "insertOne"), ("Profile", "findOneAndUpdate")]
    docs = [s["command"].get("doc") for s in plan["steps"]]
    assert docs[1]["authorId"] == "{{step.0._id}}" and docs[2]["postId"] == "{{step.1._id}}"
    assert docs[3] == {"_id": "p2", "authorId": "{{step.0._id}}", "createdAt": 4, "updatedAt": 4}
    profile = plan["steps"][4]["command"]
    assert profile["filter"] == {"userId": "{{step.0._id}}"}
    assert profile["options"] == {"returnDocument": "after", "upsert": True}
    assert profile["update"]["$setOnInsert"]["_id"] == "f1" and plan["degraded"] == []


@pytest.mark.parametrize(("data", "condition"), [
    ({"email": "c7", "_id": ""}, {"$or": [{"email": "c7"}]}),
    ({"email": "c7", "_id": "u5"}, {"$or": [{"_id": "u5"}, {"email": "c7"}]}),
    ({"email": "  ", "name": "n"}, None),
    ({"name": "n"}, None),  # a non-unique index does not identify a document
])
def test_mutation_finds_existing_documents_by_unique_keys(breg, data, condition):
    step = breg.plan_mutation("User", data, 1, ["u9"])["steps"][0]["command"]
    if condition is None:
        assert step["kind"] == "insertOne"
    else:
        assert step["kind"] == "findOneAndUpdate" and step["filter"] == condition


def test_mutation_skips_and_reports_unreadable_relations(breg):
    plan = breg.plan_mutation("User", {"name": "a", "secrets": [{"v": "x"}]}, 1, ["u1", "s1"],
                              {"userId": "m", "role": "member"})
    assert steps_of(plan) == [("User", "insertOne")]
    (entry,) = plan["degraded"]
    assert entry["code"] == "relationSkipped" and entry["layer"] == "mutation" and '"secrets"' in entry["message"]
    admin = breg.plan_mutation("User", {"name": "a", "secrets": [{"v": "x"}]}, 1, ["u1", "s1"],
                               {"userId": "m", "role": "admin"})
    assert steps_of(admin)[1] == ("Secret", "insertOne") and admin["degraded"] == []


@pytest.mark.parametrize(("data", "ids", "message"), [
    ([{"name": "a"}], ["u1"], "mutation 数据必须是对象"),
    ({"name": "a", "posts": [{}]}, ["u1"], NO_IDS),
    ({"name": "a", "posts": [{}]}, ["u1", 7], NO_IDS),
])
def test_mutation_failures_discard_the_plan(breg, data, ids, message):
    with pytest.raises(RuntimeError, match=message):
        breg.plan_mutation("User", data, 1, ids)


def test_mutation_of_a_null_relation_plans_no_step(breg):
    assert steps_of(breg.plan_mutation("User", {"name": "a", "posts": None, "profile": None}, 1, ["u1"])) == [
        ("User", "insertOne")]


def test_mutation_upserts_are_confined_like_updates(breg):
    plan = breg.plan_mutation("Note", {"_id": "n1", "title": "x"}, 1, [], ALICE)
    cmd = plan["steps"][0]["command"]
    assert cmd["filter"] == {"$and": [{"$or": [{"_id": "n1"}]}, {"createdBy": "alice"}]}
    assert cmd["update"]["$setOnInsert"]["createdBy"] == "alice"
