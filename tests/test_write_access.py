"""Attacks on writes: each tries to write, take over or count what the
caller may not, on the document database, and fails.

Alice and Bob are members who write notes only through "creator"; Eve is an
editor. Ann is a support agent whom RBAC lets update and remove only open
tickets.
"""

import pytest

import kelvara_py
from doc_engine import DocEngine
from write_host import WriteHost
from write_worlds import AGENT, ALICE, BOB, EDITOR, register_writes

SYSTEM = kelvara_py.system_context()
NOTE_FIELDS = ["_id", "title", "secret", "rank", "views", "createdBy"]


@pytest.fixture
def host():
    reg = register_writes(kelvara_py.Registry())
    host = WriteHost(reg, DocEngine(reg).run_command)
    for new_id, owner in [("n1", "bob"), ("n2", "alice")]:
        host.insert("Note", {"title": "same", "secret": "s", "rank": 1, "createdBy": owner}, SYSTEM, new_id=new_id)
    for i, (team, state) in enumerate([("a", "open"), ("a", "closed")]):
        host.insert("Ticket", {"team": team, "state": state, "title": "x"}, SYSTEM, new_id=f"t{i}")
    return host


def notes(host):
    return {d["_id"]: d for d in host.all("Note", NOTE_FIELDS)}


def test_creator_only_writer_is_probed_and_refused_on_another_users_document(host):
    reg = host.registry
    first = reg.plan_update("Note", {"_id": "n2"}, {"title": "mine"}, ctx=BOB)
    assert first["needsProbe"]["projection"] == {"_id": 1, "createdBy": 1}
    probe = host.run(first["needsProbe"])
    assert probe == {"_id": "n2", "createdBy": "alice"}
    for found, doc in [(True, probe), (False, None), (True, None)]:
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无写入权限$"):
            reg.plan_update("Note", {"_id": "n2"}, {"title": "mine"}, ctx=BOB, probe_found=found, probe_doc=doc)
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无删除权限$"):
            reg.plan_remove("Note", {"_id": "n2"}, ctx=BOB, probe_found=found, probe_doc=doc)
    assert notes(host)["n2"]["title"] == "same"


def test_probe_of_own_document_does_not_open_others(host):
    # The probe finds Bob's note first; the write itself must still spare Alice's.
    host.update("Note", {"title": "same"}, {"title": "bob was here"}, BOB)
    host.remove("Note", {"title": {"$exists": True}}, BOB)
    assert {k: d["title"] for k, d in notes(host).items()} == {"n2": "same"}
    archived = host.run(host.registry.plan_query("NoteDeleted($condition: @c) { _id }", {"c": {}})["commands"][0])
    assert [d["_id"] for d in archived] == ["n1"]


def test_rbac_row_condition_confines_update_and_remove(host):
    # The probe finds the open ticket; the closed one matches the condition too.
    host.update("Ticket", {"team": "a"}, {"$set": {"title": "grabbed"}}, AGENT)
    plan = host.registry.plan_remove("Ticket", {"team": "a"}, AGENT, True, {"_id": "t0", "state": "open"})
    assert plan["deleteCommand"]["filter"] == {"$and": [{"team": "a"}, {"state": "open"}]}
    host.run(plan["deleteCommand"])
    left = host.all("Ticket", ["_id", "state", "title"])
    assert left == [{"_id": "t1", "state": "closed", "title": "x"}]


@pytest.mark.parametrize(
    "data",
    [
        {"$unset": {"secret": "", "rank": ""}, "$set": {"title": "t"}},
        {"$inc": {"rank": 100}, "$set": {"title": "t"}},
        {"$set": {"secret": "mine", "rank": 9, "title": "t"}},
    ],
)
def test_raw_operators_write_only_writable_fields(host, data):
    host.update("Note", {"_id": "n1"}, data, BOB)
    doc = notes(host)["n1"]
    assert (doc["title"], doc["secret"], doc["rank"]) == ("t", "s", 1)


def test_editor_raw_operators_still_write(host):
    host.update("Note", {"_id": "n1"}, {"$inc": {"rank": 2}, "$unset": {"secret": ""}}, EDITOR)
    doc = notes(host)["n1"]
    assert doc["rank"] == 3 and "secret" not in doc


@pytest.mark.parametrize(
    "ctx, message",
    [
        ({"role": "member"}, "^ERR_PERMISSION:无访问权限$"),
        ({"userId": "c", "role": "clerk"}, None),
    ],
)
def test_count_requires_read_access(host, ctx, message):
    reg = host.registry
    if message:
        with pytest.raises(RuntimeError, match=message):
            reg.plan_count("Note", {"secret": "s"}, ctx)
    reg.set_rbac({"grants": [{"role": "clerk", "model": "Ticket", "actions": ["insert"]}]})
    with pytest.raises(RuntimeError, match=r"^ERR_PERMISSION:RBAC:角色对 \[Ticket\] 无 \[read\] 权限$"):
        reg.plan_count("Ticket", {"state": "open"}, {"userId": "c", "role": "clerk"})


def test_count_is_limited_to_own_documents(host):
    assert host.count("Note", {"secret": "s"}, BOB) == 1
    assert host.count("Note", {"secret": "s"}, EDITOR) == 2
    host.registry.set_require_context(True)
    with pytest.raises(RuntimeError, match="^ERR_NO_CONTEXT:"):
        host.registry.plan_count("Note")


def test_created_by_cannot_be_forged_or_taken_over(host):
    host.insert("Note", {"title": "planted", "createdBy": "alice"}, BOB, new_id="n3")
    assert notes(host)["n3"]["createdBy"] == "bob"
    # Bob's own note cannot be handed to Alice, nor freed from its owner.
    with pytest.raises(RuntimeError, match="^没有提供要更新的字段$"):
        host.registry.plan_update("Note", {"_id": "n1"}, {"createdBy": "alice"}, ctx=BOB, probe_found=True,
                                  probe_doc={"_id": "n1", "createdBy": "bob"})
    host.update("Note", {"_id": "n1"}, {"$unset": {"createdBy": ""}, "$set": {"title": "t"}}, BOB)
    host.update("Note", {"_id": "n1"}, {"$set": {"createdBy": "alice", "title": "u"}}, EDITOR)
    assert notes(host)["n1"]["createdBy"] == "bob"
    # Trusted imports keep the owner they name.
    host.insert("Note", {"title": "import", "createdBy": "alice"}, SYSTEM, new_id="n4")
    host.insert("Note", {"title": "import", "createdBy": "alice"}, {"userId": "r", "role": "root"}, new_id="n5")
    assert notes(host)["n4"]["createdBy"] == notes(host)["n5"]["createdBy"] == "alice"


@pytest.mark.parametrize("ctx", [{"userId": "z", "role": "frozen"}, {"userId": "z", "roles": ["editor", "frozen"]}])
def test_deny_write_roles_refused_without_probe(host, ctx):
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无写入权限$"):
        host.registry.plan_update("Note", {"_id": "n1"}, {"title": "x"}, ctx=ctx)
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无写入权限$"):
        host.registry.plan_insert("Note", {"title": "x"}, new_id="n9", ctx=ctx)
