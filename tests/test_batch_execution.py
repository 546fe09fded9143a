"""Batch writes, upserts and nested mutations executed on four engines: the
document database and SQLite, PostgreSQL and MariaDB through the dialect
translation. After the same writes, the documents read back through the read
path are the same everywhere; an upsert never overwrites a document its
caller may not update."""

import sys
from pathlib import Path

import pytest
from pymongo.errors import DuplicateKeyError

import kelvara_py
from conftest import engine_for
from batch_worlds import MODELS, UNIQUE_COLUMNS, register_batch
from doc_engine import DocEngine
from test_write_execution import create_table, sql_runner
from write_host import WriteHost
from write_worlds import AGENT, ALICE, BOB, EDITOR, NOTE, TICKET, register_writes

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from mutation_runner import MutationStopped, read_back, run_mutation  # noqa: E402

SYSTEM = kelvara_py.system_context()
ENGINES = ["doc", "sqlite", "postgres", "mysql"]
FIELDS = {
    "User": ["_id", "name", "email", "age", "createdBy", "createdAt", "updatedAt"],
    "Post": ["_id", "title", "authorId", "tags", "createdAt", "updatedAt"],
    "Comment": ["_id", "text", "postId"],
    "Profile": ["_id", "bio", "userId", "createdAt", "updatedAt"],
    "Note": ["_id", "title", "body", "views", "createdBy", "createdAt", "updatedAt"],
    "Ticket": ["_id", "team", "state", "title", "createdBy", "createdAt", "updatedAt"],
}


def add_unique_indexes(engine, defn):
    q = engine.quote
    for col in UNIQUE_COLUMNS.get(defn["collection"], []):
        target = f"{q(col)}(64)" if engine.backend == "mysql" else q(col)
        engine.execute(f"CREATE UNIQUE INDEX {q(defn['collection'] + '_' + col)} ON {q(defn['collection'])} ({target})")


@pytest.fixture
def new_host(request):
    """Makes a WriteHost over a fresh world on the named engine; `host.db`
    is the raw runner that lets engine errors through."""

    def make(name):
        reg = register_batch(register_writes(kelvara_py.Registry()))
        if name == "doc":
            engine = DocEngine(reg)
            for defn in MODELS:
                for col in UNIQUE_COLUMNS.get(defn["collection"], []):
                    engine.db[defn["collection"]].create_index(col, unique=True)
            return WriteHost(reg, engine.run_command)
        engine = engine_for(request, name)
        for defn in (*MODELS, NOTE, TICKET):
            create_table(engine, defn)
            add_unique_indexes(engine, defn)
        host = WriteHost(reg, sql_runner(reg, engine))
        host.engine = engine
        return host

    return make


def everything(host, models=("User", "Post", "Comment", "Profile")):
    return {m: host.all(m, FIELDS[m]) for m in models}


def mutation_story(host):
    reg, run = host.registry, host.run
    seen = []
    data = {"name": "Ann", "email": "ann@x", "age": 30,
            "posts": [{"title": "p1", "tags": ["a"], "comments": [{"text": "c1"}, {"text": "c2"}]},
                      {"title": "p2"}],
            "profile": {"bio": "hello"}}
    ids = run_mutation(reg.plan_mutation("User", data, 1, ["u1", "p1", "c1", "c2", "p2", "f1"], SYSTEM), run)
    seen.append(ids)
    # The same person again, found by the unique email: updated, not duplicated;
    # the profile is found by its user and updated too.
    again = {"email": "ann@x", "name": "Ann B", "profile": {"bio": "bye"}, "posts": [{"title": "p3"}]}
    ids = run_mutation(reg.plan_mutation("User", again, 2, ["u-unused", "p3", "f-unused"], SYSTEM), run)
    seen.append(ids)
    seen.append(read_back(reg, run, "User", ids[0], FIELDS["User"], SYSTEM))
    # A plain upsert creates, then updates, the same document.
    for now, name in ((3, "Bo"), (4, "Bo B")):
        seen.append(run(reg.plan_upsert("User", {"_id": "u7"}, {"name": name, "email": "bo@x"}, None, now, "",
                                        SYSTEM)["command"]))
    run(reg.plan_insert_many("Post", [{"title": "m1", "authorId": "u7"}, {"_id": "px", "title": "m2"}], 5,
                             ["pm1"], SYSTEM)["command"])
    run(reg.plan_update_many("Post", {"authorId": "u7"}, {"title": "mine"}, 6, SYSTEM)["command"])
    return seen, everything(host)


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_same_documents_after_mutations_on_every_engine(new_host, engine):
    expected = mutation_story(new_host("doc"))
    assert mutation_story(new_host(engine)) == expected
    seen, docs = expected
    assert seen[0] == ["u1", "p1", "c1", "c2", "p2", "f1"] and seen[1] == ["u1", "p3", "f1"]
    assert [u["name"] for u in docs["User"]] == ["Ann B", "Bo B"]
    assert docs["User"][0]["createdAt"] == 1 and docs["User"][0]["updatedAt"] == 2
    assert [p["bio"] for p in docs["Profile"]] == ["bye"]
    assert {c["postId"] for c in docs["Comment"]} == {"p1"}
    assert [(p["_id"], p["title"]) for p in docs["Post"] if p.get("authorId") == "u7"] == [("pm1", "mine")]


@pytest.mark.parametrize("engine", ENGINES)
def test_upsert_created_rows_answer_presence_filters(new_host, engine):
    host = new_host(engine)
    host.run(host.registry.plan_upsert("Note", {"_id": "n1"}, {"title": "t"}, None, 1, "", EDITOR)["command"])
    host.run(host.registry.plan_upsert("Note", {"_id": "n1"}, {"views": 2}, None, 2, "", EDITOR)["command"])
    assert host.count("Note", {"title": {"$exists": True}}, EDITOR) == 1
    assert host.count("Note", {"views": {"$exists": True}}, EDITOR) == 1
    assert host.count("Note", {"body": {"$exists": False}}, EDITOR) == 1
    assert host.count("Note", {"title": "t", "views": {"$gte": 2}}, EDITOR) == 1
    assert host.all("Note", FIELDS["Note"]) == [
        {"_id": "n1", "title": "t", "views": 2, "createdBy": "eve", "createdAt": 1, "updatedAt": 2}]


def attempt(host, plan):
    """Runs an upsert the way a host does; the document database refuses a
    write on a taken "_id", the SQL engines write nothing and return nothing."""
    try:
        return host.run(plan["command"])
    except DuplicateKeyError:
        return None


@pytest.mark.parametrize("engine", ENGINES)
def test_upsert_cannot_overwrite_what_the_caller_may_not_update(new_host, engine):
    host = new_host(engine)
    reg = host.registry
    host.insert("Note", {"title": "bob's"}, BOB, 1, "n1")
    host.insert("Ticket", {"team": "a", "state": "closed", "title": "done"}, SYSTEM, 1, "t1")
    host.insert("Ticket", {"team": "a", "state": "open", "title": "todo"}, SYSTEM, 1, "t2")
    # A creator-only writer names somebody else's note; an agent a closed ticket.
    assert attempt(host, reg.plan_upsert("Note", {"_id": "n1"}, {"title": "pwned"}, None, 2, "", ALICE)) is None
    assert attempt(host, reg.plan_upsert("Ticket", {"_id": "t1"}, {"title": "pwned"}, None, 2, "", AGENT)) is None
    # A nested mutation's upsert is held to the same rule, and stops the run.
    with pytest.raises((MutationStopped, DuplicateKeyError)):
        run_mutation(reg.plan_mutation("Note", {"_id": "n1", "title": "pwned"}, 2, [], ALICE), host.run)
    notes, tickets = host.all("Note", FIELDS["Note"]), host.all("Ticket", FIELDS["Ticket"])
    assert [(n["title"], n["createdBy"], n["updatedAt"]) for n in notes] == [("bob's", "bob", 1)]
    assert [t["title"] for t in tickets] == ["done", "todo"]
    # What they may update still goes through, and their own inserts too.
    assert attempt(host, reg.plan_upsert("Ticket", {"_id": "t2"}, {"title": "doing"}, None, 3, "", AGENT))["title"] == "doing"
    assert attempt(host, reg.plan_upsert("Note", {"_id": "n2"}, {"title": "mine"}, None, 3, "", ALICE))["createdBy"] == "alice"
    assert attempt(host, reg.plan_upsert("Note", {"_id": "n2"}, {"title": "mine2"}, None, 4, "", ALICE))["title"] == "mine2"


@pytest.mark.parametrize("engine", ENGINES)
def test_update_many_of_a_creator_only_writer_touches_only_their_documents(new_host, engine):
    host = new_host(engine)
    host.insert("Note", {"title": "x"}, BOB, 1, "n1")
    host.insert("Note", {"title": "x"}, ALICE, 1, "n2")
    host.run(host.registry.plan_update_many("Note", {"title": "x"}, {"title": "y"}, 2, ALICE)["command"])
    assert [(n["_id"], n["title"]) for n in host.all("Note", FIELDS["Note"])] == [("n1", "x"), ("n2", "y")]


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_upsert_returns_the_row_its_keys_decided(new_host, engine):
    # The other "$or" alternative matches an existing row; only the keys of
    # the first decide the conflict and the row that comes back.
    host = new_host(engine)
    reg = host.registry
    host.insert("Note", {"title": "c1"}, EDITOR, 1, "n9")
    got = host.run(reg.plan_upsert("Note", {"$or": [{"_id": "n1"}, {"title": "c1"}]}, {"views": 3}, None, 2, "",
                                   EDITOR)["command"])
    assert got["_id"] == "n1" and got["views"] == 3
