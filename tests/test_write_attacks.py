"""Attacks on the access rules of writes and scalar reads, executed on the
document database and on SQL engines: a caller tries to change, count or
read what the rules keep from them, and fails (by a refusal or by reaching
nothing), while what they may do still goes through.

The world: notes written by their creators and editors (write_worlds.NOTE),
pages whose signature only a page's creator may write, staff whose salary
only HR may read, articles with a to-one author, tasks that RBAC confines to
their owners, and accounts with a to-one bio written by nested mutations.
"""

import sys
from pathlib import Path

import pytest
from pymongo.errors import DuplicateKeyError

import kelvara_py
from conftest import engine_for
from doc_engine import DocEngine
from test_write_execution import create_table, sql_runner
from write_host import WriteHost
from write_worlds import NOTE

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from mutation_runner import MutationStopped, read_back, run_mutation  # noqa: E402

SYSTEM = kelvara_py.system_context()
ENGINES = ["doc", "sqlite", "postgres", "mysql"]

PAGE = {
    "name": "Page",
    "collection": "pages",
    "idPrefix": "g",
    "write": ["member", "editor"],
    "fields": {"title": "string", "sig": {"type": "string", "write": ["creator"]}, "createdBy": "string"},
}
STAFF = {
    "name": "Staff",
    "collection": "staff",
    "idPrefix": "s",
    "timestamps": False,
    "write": ["hr", "member"],
    "fields": {"name": "string", "team": "string", "salary": {"type": "int", "read": ["hr"]}},
    "relations": {"mates": {"model": "Staff", "type": "many", "localField": "team", "foreignField": "team"}},
}
WRITER = {"name": "Writer", "collection": "writers", "idPrefix": "w", "timestamps": False,
          "fields": {"name": "string"}}
ARTICLE = {
    "name": "Article",
    "collection": "articles",
    "idPrefix": "a",
    "timestamps": False,
    "fields": {"title": "string", "authorId": "string", "views": "int"},
    "relations": {"author": {"model": "Writer", "type": "one", "localField": "authorId", "foreignField": "_id"}},
}
TASK = {"name": "Task", "collection": "tasks", "idPrefix": "k", "fields": {"title": "string", "createdBy": "string"}}
ACCOUNT = {
    "name": "Account",
    "collection": "accounts",
    "idPrefix": "u",
    "write": ["member"],
    "fields": {"name": "string"},
    "relations": {"bio": {"model": "Bio", "type": "one", "foreignField": "userId"}},
}
BIO = {
    "name": "Bio",
    "collection": "bios",
    "idPrefix": "b",
    "read": ["creator"],
    "write": ["creator"],
    "fields": {"text": "string", "userId": "string", "createdBy": "string"},
    "indexes": [{"keys": {"userId": 1}, "options": {"unique": True}}],
}
MODELS = (NOTE, PAGE, STAFF, WRITER, ARTICLE, TASK, ACCOUNT, BIO)
POLICY = {"grants": [
    {"role": "worker", "model": "Task", "actions": ["read", "write"], "ownerOnly": True},
    *({"role": role, "model": defn["name"], "actions": ["read", "write"]}
      for role in ("member", "editor", "hr") for defn in MODELS if defn is not TASK),
]}

ALICE = {"userId": "alice", "roles": ["member", "worker"]}
BOB = {"userId": "bob", "roles": ["member", "worker"]}
EVE = {"userId": "eve", "roles": ["editor"]}
HR = {"userId": "hank", "roles": ["hr"]}


def register(reg):
    for defn in MODELS:
        reg.register(defn)
    reg.set_rbac(POLICY)
    return reg


@pytest.fixture
def new_host(request):
    def make(name):
        reg = register(kelvara_py.Registry())
        if name == "doc":
            engine = DocEngine(reg)
            engine.db["bios"].create_index("userId", unique=True)
            return WriteHost(reg, engine.run_command)
        engine = engine_for(request, name)
        for defn in MODELS:
            create_table(engine, defn)
            create_table(engine, {**defn, "name": defn["name"] + "Deleted", "collection": defn["collection"] + "_deleted",
                                  "fields": {**defn["fields"], "deletedAt": "number"}})
        q = engine.quote
        engine.execute(f"CREATE UNIQUE INDEX bios_user ON {q('bios')} ({q('userId')}{'(64)' if name == 'mysql' else ''})")
        host = WriteHost(reg, sql_runner(reg, engine))
        host.engine = engine
        return host

    return make


def stored(host, model, fields):
    return {d["_id"]: d for d in host.all(model, ["_id", *fields])}


def refused(fn):
    """Runs an attack; a permission refusal is one of the ways to fail."""
    with pytest.raises(RuntimeError, match="ERR_PERMISSION"):
        fn()


# ---- "$rename" names the field it writes in its value ------------------------


@pytest.mark.parametrize("engine", ["doc", "sqlite"])
@pytest.mark.parametrize("target", ["secret", "createdBy", "rank.x"])
def test_rename_into_a_field_the_caller_may_not_write_is_refused(new_host, engine, target):
    host = new_host(engine)
    host.insert("Note", {"title": "mine", "body": "b"}, BOB, 1, "n1")
    # Bob writes his own notes as their creator; "secret" and "rank" are
    # editors' fields, and "createdBy" would hand the note to somebody else.
    refused(lambda: host.update("Note", {"_id": "n1"}, {"$rename": {"body": target}}, BOB, 2))
    note = stored(host, "Note", ["title", "body", "secret", "createdBy"])["n1"]
    assert note["body"] == "b" and note["createdBy"] == "bob" and "secret" not in note


def test_rename_between_writable_fields_still_writes(new_host):
    host = new_host("doc")
    host.insert("Note", {"title": "mine", "body": "b"}, BOB, 1, "n1")
    host.update("Note", {"_id": "n1"}, {"$rename": {"body": "title"}}, BOB, 2)
    assert stored(host, "Note", ["title", "body"])["n1"]["title"] == "b"
    # An editor may rename into an editor's field.
    host.update("Note", {"_id": "n1"}, {"$rename": {"title": "secret"}}, EVE, 3)
    assert stored(host, "Note", ["secret"])["n1"]["secret"] == "b"


# ---- a field whose write list is ["creator"] ---------------------------------


@pytest.mark.parametrize("engine", ["doc", "sqlite", "postgres"])
def test_creator_only_field_is_written_on_own_documents_only(new_host, engine):
    host = new_host(engine)
    host.insert("Page", {"title": "a", "sig": "alice"}, ALICE, 1, "g1")
    host.insert("Page", {"title": "b", "sig": "bob"}, BOB, 1, "g2")
    # Bob (and an editor) may write pages, but a page's signature only as its creator.
    for caller in (BOB, EVE):
        refused(lambda: host.update("Page", {"_id": "g1"}, {"sig": "forged"}, caller, 2))
        refused(lambda: host.update("Page", {"_id": "g1"}, {"$set": {"sig": "forged"}}, caller, 2))
    host.run(host.registry.plan_update_many("Page", {"title": {"$exists": True}}, {"sig": "all mine"}, 3, BOB)["command"])
    pages = stored(host, "Page", ["title", "sig"])
    assert (pages["g1"]["sig"], pages["g2"]["sig"]) == ("alice", "all mine")
    # Other fields stay open to every writer, and the creator signs their own.
    host.update("Page", {"_id": "g1"}, {"title": "a2"}, BOB, 4)
    host.update("Page", {"_id": "g1"}, {"sig": "alice2"}, ALICE, 5)
    pages = stored(host, "Page", ["title", "sig"])
    assert (pages["g1"]["title"], pages["g1"]["sig"]) == ("a2", "alice2")


def test_upsert_of_a_creator_only_field_cannot_reach_another_users_document(new_host):
    host = new_host("doc")
    host.insert("Page", {"title": "a", "sig": "alice"}, ALICE, 1, "g1")
    plan = host.registry.plan_upsert("Page", {"_id": "g1"}, {"sig": "forged"}, None, 2, "", BOB)
    assert plan["command"]["filter"] == {"$and": [{"_id": "g1"}, {"createdBy": "bob"}]}
    with pytest.raises(DuplicateKeyError):
        host.run(plan["command"])
    assert stored(host, "Page", ["sig"])["g1"]["sig"] == "alice"


# ---- the "one" child of a nested mutation -----------------------------------


@pytest.mark.parametrize("engine", ENGINES)
def test_nested_one_child_is_owned_by_its_creator(new_host, engine):
    host = new_host(engine)
    reg = host.registry
    plan = reg.plan_mutation("Account", {"name": "Al", "bio": {"text": "hi"}}, 1, ["u1", "b1"], ALICE)
    assert plan["steps"][1]["command"]["update"]["$setOnInsert"]["createdBy"] == "alice"
    ids = run_mutation(plan, host.run)
    bio = read_back(reg, host.run, "Bio", ids[1], ["_id", "text", "userId", "createdBy"], ALICE)
    assert bio == {"_id": ids[1], "text": "hi", "userId": "u1", "createdBy": "alice"}
    # Running it again updates the same bio rather than finding none.
    again = reg.plan_mutation("Account", {"_id": "u1", "name": "Al", "bio": {"text": "bye"}}, 2, ["b-unused"], ALICE)
    assert run_mutation(again, host.run)[0] == "u1"
    assert read_back(reg, host.run, "Bio", ids[1], ["text"], ALICE)["text"] == "bye"
    # Nobody else reaches it, through the mutation or by reading.
    with pytest.raises((MutationStopped, DuplicateKeyError, RuntimeError)):
        run_mutation(reg.plan_mutation("Account", {"_id": "u1", "bio": {"text": "pwned"}}, 3, [], BOB), host.run)
    assert read_back(reg, host.run, "Bio", ids[1], ["text"], BOB) is None
    assert stored(host, "Bio", ["text", "createdBy"])[ids[1]] == {"_id": ids[1], "text": "bye", "createdBy": "alice"}


@pytest.mark.parametrize("engine", ["doc", "sqlite"])
def test_upsert_inserts_inside_the_rbac_owner_scope(new_host, engine):
    host = new_host(engine)
    plan = host.registry.plan_upsert("Task", {"_id": "k1"}, {"title": "t"}, None, 1, "", BOB)
    assert plan["command"]["update"]["$setOnInsert"]["createdBy"] == "bob"
    host.run(plan["command"])
    assert host.count("Task", {}, BOB) == 1 and host.count("Task", {}, ALICE) == 0
    host.run(host.registry.plan_upsert("Task", {"_id": "k1"}, {"title": "t2"}, None, 2, "", BOB)["command"])
    assert stored(host, "Task", ["title", "createdBy"]) == {"k1": {"_id": "k1", "title": "t2", "createdBy": "bob"}}


# ---- relation paths in write and count conditions ---------------------------

RELATION_PATH = {"author.name": {"$ne": "x"}}


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.plan_update("Article", RELATION_PATH, {"title": "pwned"}, None, 1, SYSTEM),
        lambda r: r.plan_upsert("Article", RELATION_PATH, {"title": "pwned"}, None, 1, "a9", SYSTEM),
        lambda r: r.plan_count("Article", RELATION_PATH, SYSTEM),
        lambda r: r.plan_exists("Article", RELATION_PATH),
        lambda r: r.plan_count("Article", {"$or": [{"views": 1}, {"author.name": "w"}]}, SYSTEM),
        lambda r: r.plan_query_with_count("Article($condition: @c) { title }", {"c": RELATION_PATH, "page": 0}, SYSTEM),
        lambda r: r.plan_query("Article($condition: @c) { title }", {"c": RELATION_PATH}, SYSTEM),
        lambda r: r.plan_remove("Article", RELATION_PATH, SYSTEM),
        lambda r: r.plan_update_many("Article", RELATION_PATH, {"title": "pwned"}, 1, SYSTEM),
    ],
    ids=["update", "upsert", "count", "exists", "count-nested", "query-with-count", "query", "remove", "update-many"],
)
def test_relation_path_is_refused_in_every_method(call):
    # On the document database the path would match every document (an
    # article has no "author" field), so nothing may pass it on unplanned.
    reg = register(kelvara_py.Registry())
    with pytest.raises(RuntimeError, match="关系"):
        call(reg)


# ---- conditions and sorts on fields the caller may not read -----------------

SALARY_PROBES = [
    {"salary": {"$gt": 5000}},
    {"$or": [{"name": "x"}, {"salary": {"$gte": 1}}]},
    {"$nor": [{"salary": 1}]},
    {"$and": [{"$or": [{"salary.x": 1}]}]},
    {"$expr": {"$gt": ["$salary", 5000]}},
]


@pytest.mark.parametrize("condition", SALARY_PROBES)
def test_a_condition_on_an_unreadable_field_is_refused_everywhere(condition):
    reg = register(kelvara_py.Registry())
    params = {"c": condition, "page": 0}
    for call in (
        lambda: reg.plan_count("Staff", condition, BOB),
        lambda: reg.plan_query("Staff($condition: @c) { name }", params, BOB),
        lambda: reg.plan_query_with_count("Staff($condition: @c) { name }", params, BOB),
        lambda: reg.plan_query("Staff { name, mates($condition: @c) { name } }", params, BOB),
        lambda: reg.plan_update("Staff", condition, {"name": "n"}, None, 1, BOB),
        lambda: reg.plan_update_many("Staff", condition, {"name": "n"}, 1, BOB),
        lambda: reg.plan_upsert("Staff", condition, {"name": "n"}, None, 1, "s9", BOB),
        lambda: reg.plan_remove("Staff", condition, BOB),
    ):
        refused(call)
    # HR reads salaries, and so may count and write by them.
    assert reg.plan_count("Staff", condition, HR)["filter"] == condition


@pytest.mark.parametrize("sort", [{"salary": 1}, {"name": 1, "salary": -1}])
def test_a_sort_on_an_unreadable_field_is_refused(sort):
    reg = register(kelvara_py.Registry())
    refused(lambda: reg.plan_query("Staff($sort: @s) { name }", {"s": sort}, BOB))
    refused(lambda: reg.plan_query("Staff { name, mates($sort: @s) { name } }", {"s": sort}, BOB))
    reg.plan_query("Staff($sort: @s) { name }", {"s": sort}, HR)


@pytest.mark.parametrize("engine", ["doc", "sqlite"])
def test_salary_cannot_be_recovered_by_bisection(new_host, engine):
    host = new_host(engine)
    host.insert("Staff", {"name": "boss", "team": "t", "salary": 7321}, SYSTEM, 1, "s1")
    low, high, answered = 0, 1 << 20, 0
    while low < high:
        mid = (low + high) // 2
        try:
            n = host.count("Staff", {"name": "boss", "salary": {"$gt": mid}}, BOB)
        except RuntimeError as e:
            assert "ERR_PERMISSION" in str(e)
            break
        answered += 1
        low, high = (mid + 1, high) if n else (low, mid)
    assert answered == 0
    assert host.count("Staff", {"name": "boss"}, BOB) == 1


# ---- owner-only RBAC needs a place for the owner ----------------------------


def test_owner_only_policy_needs_a_declared_creator_field():
    reg = kelvara_py.Registry()
    reg.register(WRITER)
    for grant_model in ("Writer", "*"):
        policy = {"grants": [{"role": "r", "model": grant_model, "actions": ["update"], "ownerOnly": True}]}
        with pytest.raises(RuntimeError, match="ownerOnly 要求模型 Writer 声明 createdBy"):
            reg.set_rbac(policy)
        assert reg.rbac_enabled() is False
    reg.set_rbac({"grants": [{"role": "r", "model": "Task", "actions": ["update"], "ownerOnly": True}]})
    with pytest.raises(RuntimeError, match="ownerOnly 要求模型 Task 声明 createdBy"):
        reg.register({**TASK, "fields": {"title": "string"}})
    assert not reg.has("Task")
    reg.register(TASK)


@pytest.mark.parametrize("engine", ENGINES)
def test_rbac_owner_only_writer_changes_own_rows_only(new_host, engine):
    host = new_host(engine)
    host.insert("Task", {"title": "a"}, ALICE, 1, "k1")
    host.insert("Task", {"title": "b"}, BOB, 1, "k2")
    refused(lambda: host.update("Task", {"_id": "k1"}, {"title": "pwned"}, BOB, 2))
    refused(lambda: host.remove("Task", {"_id": "k1"}, BOB, 2))
    host.update("Task", {"_id": "k2"}, {"title": "b2"}, BOB, 3)
    tasks = stored(host, "Task", ["title", "createdBy"])
    assert tasks == {"k1": {"_id": "k1", "title": "a", "createdBy": "alice"},
                     "k2": {"_id": "k2", "title": "b2", "createdBy": "bob"}}


# ---- the model a caller names is the one reported ---------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.plan_insert_many("Nope", []),
        lambda r: r.plan_insert_many("Nope", None),
        lambda r: r.plan_archive_docs("Nope", []),
        lambda r: r.plan_archive_docs("Nope", [{"_id": 1}]),
        lambda r: r.plan_insert("Nope", {}),
        lambda r: r.plan_update("Nope", {"_id": 1}, {"a": 1}),
        lambda r: r.plan_update_many("Nope", {"a": 1}, {"a": 2}),
        lambda r: r.plan_upsert("Nope", {"_id": 1}, {"a": 1}),
        lambda r: r.plan_remove("Nope", {"_id": 1}),
        lambda r: r.plan_count("Nope"),
        lambda r: r.plan_exists("Nope"),
        lambda r: r.plan_mutation("Nope", {}),
    ],
)
def test_an_unregistered_model_is_reported_under_the_name_given(call):
    with pytest.raises(RuntimeError) as err:
        call(register(kelvara_py.Registry()))
    assert str(err.value) == "Schema 未注册: Nope"


# ---- every planning method, three kinds of confined writer ------------------

# (model, the caller's own document, the other user's document, data an
# attack writes, the fields of the other user's document nobody else may change)
CONFINED = [
    ("Note", {"title": "bob's"}, {"title": "alice's"}, {"title": "pwned"}, ["title", "createdBy"]),  # only as creator
    ("Task", {"title": "bob's"}, {"title": "alice's"}, {"title": "pwned"}, ["title", "createdBy"]),  # RBAC owner-only
    # Pages are open to every member; only their signature is the creator's.
    ("Page", {"title": "bob's", "sig": "b"}, {"title": "alice's", "sig": "a"}, {"sig": "pwned"}, ["sig", "createdBy"]),
]


def attacks(host, model, target_id, data):
    """Every public planning method pointed at another user's document."""
    reg = host.registry
    by_id = {"_id": target_id}
    yield lambda: host.update(model, by_id, data, BOB, 9)
    yield lambda: host.update(model, by_id, {"$set": data}, BOB, 9)
    yield lambda: host.run(reg.plan_update_many(model, {"_id": {"$in": [target_id]}}, data, 9, BOB)["command"])
    yield lambda: host.run(reg.plan_upsert(model, by_id, data, None, 9, "", BOB)["command"])
    yield lambda: run_mutation(reg.plan_mutation(model, {**data, "_id": target_id}, 9, [], BOB), host.run)
    yield lambda: host.remove(model, by_id, BOB, 9)
    yield lambda: host.insert(model, {**data, "createdBy": "alice"}, BOB, 9, "x1")
    yield lambda: host.run(reg.plan_insert_many(model, [{**data, "createdBy": "alice"}], 9, ["x2"], BOB)["command"])


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("model, own, other, data, guarded", CONFINED, ids=[c[0] for c in CONFINED])
def test_no_planning_method_reaches_another_users_row(new_host, engine, model, own, other, data, guarded):
    host = new_host(engine)
    fields = sorted({*own, *data, "createdBy"})
    host.insert(model, other, ALICE, 1, "o1")
    host.insert(model, own, BOB, 1, "m1")
    before = {f: stored(host, model, fields)["o1"][f] for f in guarded}
    for attack in attacks(host, model, "o1", data):
        try:
            attack()
        except (RuntimeError, DuplicateKeyError, MutationStopped):
            pass
        except Exception as e:  # an SQL engine refusing a duplicate key
            assert "uplicate" in str(e) or "UNIQUE" in str(e) or "unique" in str(e), e
        after = stored(host, model, fields).get("o1")
        if model == "Page" and after is None:  # removing a page is every member's right
            host.insert(model, other, ALICE, 1, "o1")
            continue
        assert {f: after[f] for f in guarded} == before
    # Inserts record the caller, whatever the data says.
    assert {d["createdBy"] for i, d in stored(host, model, fields).items() if i != "o1"} == {"bob"}
    # Reads and counts see only what the caller may.
    if model != "Page":
        own = len(stored(host, model, fields)) - 1
        assert "o1" not in {d["_id"] for d in host.run(reg_find(host, model))}
        assert host.count(model, {}, BOB) == own
        paged = host.registry.plan_query_with_count(f"{model}($condition: @c) {{ title }}", {"c": {}, "page": 0}, BOB)
        assert host.run(paged["countCommand"]) == own


def reg_find(host, model):
    plan = host.registry.plan_query(f"{model}($condition: @c) {{ title }}", {"c": {}}, BOB)
    return plan["commands"][0]
