"""Writes executed on four engines: the document database and SQLite,
PostgreSQL and MariaDB through the dialect translation. After the same
writes, the documents read back through the read path are the same
everywhere."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvara_py
from doc_engine import DocEngine
from sql_engines import field_types
from write_host import WriteHost
from write_worlds import ALICE, BOB, COUNTER, EDITOR, NOTE, register_writes

SYSTEM = kelvara_py.system_context()
ENGINES = ["doc", "sqlite", "postgres", "mysql"]
NOTE_ARCHIVE = {"name": "NoteDeleted", "collection": "notes_deleted",
                "fields": {**NOTE["fields"], "deletedAt": "number"}}
NOTE_FIELDS = ["_id", *NOTE["fields"], "createdAt", "updatedAt"]


def create_table(engine, defn):
    """The model's table with "_id" as its key (auto-assigned for an
    auto-increment id), so that overwriting inserts find their row."""
    types = field_types(defn)
    q = engine.quote
    id_spec = (defn.get("fields") or {}).get("_id")
    if isinstance(id_spec, dict) and id_spec.get("strategy") == "autoincrement":
        key = {"sqlite": "INTEGER PRIMARY KEY AUTOINCREMENT", "postgres": "BIGSERIAL PRIMARY KEY",
               "mysql": "BIGINT AUTO_INCREMENT PRIMARY KEY"}[engine.backend]
    else:
        key = ("VARCHAR(64)" if engine.backend == "mysql" else "TEXT") + " PRIMARY KEY"
    cols = [f"{q('_id')} {key}"]
    cols += [f"{q(n)} {engine.column_type(t)}" for n, t in types.items() if n != "_id"]
    cols.append(f"__present {engine.column_type('')}")
    table = q(defn["collection"])
    engine.execute(f"DROP TABLE IF EXISTS {table}")
    engine.execute(f"CREATE TABLE {table} ({', '.join(cols)})")


def sql_runner(reg, engine):
    def run(command):
        result = None
        for stmt in reg.dialect_translate(engine.backend, command)["stmts"]:
            if stmt["rowShape"] is None and not stmt["returning"]:
                engine.execute(stmt["text"], stmt["params"])
                continue
            rows = engine.run(stmt)
            assert rows is not None, stmt["text"]
            result = reg.restore_rows(stmt["rowShape"], rows) if stmt["rowShape"] and stmt["rowShape"]["columns"] else rows
        kind = command["kind"]
        if kind in ("findOne", "findOneAndUpdate"):
            return result[0] if result else None
        if kind == "countDocuments":
            return list(result[0].values())[0]
        return result

    return run


@pytest.fixture
def new_host(request):
    """Makes a WriteHost over a fresh world on the named engine."""

    def make(name):
        reg = register_writes(kelvara_py.Registry())
        if name == "doc":
            return WriteHost(reg, DocEngine(reg).run_command)
        import sql_engines

        if name == "sqlite":
            engine = sql_engines.SqliteEngine()
            request.addfinalizer(engine.conn.close)
        elif name == "postgres":
            engine = sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
        else:
            engine = sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))
        for defn in (NOTE, NOTE_ARCHIVE, COUNTER):
            create_table(engine, defn)
        host = WriteHost(reg, sql_runner(reg, engine))
        host.engine = engine
        return host

    return make


def story(host):
    """A sequence of writes by several callers; what it returns and what is
    stored afterwards must agree across engines."""
    seen = []
    host.insert("Note", {"title": "a", "tags": ["x", 1], "meta": {"k": [1, None]}, "views": 1}, EDITOR, 1, "n1")
    host.insert("Note", {"title": "b", "body": None, "createdBy": "bob"}, ALICE, 2, "n2")
    host.insert("Note", {"title": "c", "views": 5, "createdBy": "bob"}, SYSTEM, 3, "n3")
    seen.append(host.update("Note", {"_id": "n1"}, {"$inc": {"views": 2}, "$set": {"title": "a2"}, "$unset": {"meta": ""}},
                            EDITOR, 4))
    seen.append(host.update("Note", {"title": "c"}, {"body": "bb", "tags": []}, BOB, 5))
    # The update changes the column its own condition tests: the returned row is still the one changed.
    seen.append(host.update("Note", {"title": "a2"}, {"title": "a3"}, EDITOR, 6))
    seen.append(host.update("Note", {"_id": "n2"}, {"$unset": {"body": ""}, "$set": {"meta": {"z": True}}}, ALICE, 7))
    # The host completes a returned document with defaults, as it does after every update.
    seen.append(host.registry.apply_write_defaults("Note", seen[-1]))
    host.remove("Note", {"title": "b"}, ALICE, 8)
    seen.append(host.count("Note", {"views": {"$gte": 1}}, EDITOR))
    return seen, host.all("Note", NOTE_FIELDS), host.all("NoteDeleted", [*NOTE_FIELDS, "deletedAt"])


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_same_documents_on_every_engine(new_host, engine):
    expected = story(new_host("doc"))
    assert story(new_host(engine)) == expected
    seen, notes, archived = expected
    assert [d["_id"] for d in notes] == ["n1", "n3"] and [d["_id"] for d in archived] == ["n2"]
    assert notes[1]["createdBy"] == "bob" and seen[1]["body"] == "bb"


@pytest.mark.parametrize("engine", ENGINES)
def test_find_one_and_update_changes_one_document(new_host, engine):
    host = new_host(engine)
    for i in range(3):
        host.insert("Note", {"title": "same", "views": i}, EDITOR, 1, f"n{i}")
    changed = host.update("Note", {"title": "same"}, {"title": "other"}, EDITOR, 2)
    assert changed["title"] == "other"
    assert host.count("Note", {"title": "other"}, EDITOR) == 1
    assert host.update("Note", {"title": "none"}, {"title": "x"}, EDITOR, 3) is None


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_auto_increment_insert_returns_the_assigned_id(new_host, engine):
    host = new_host(engine)
    reg = host.registry
    ids = []
    for data in ({}, {"label": "b"}):
        ids.append(host.run(reg.plan_insert("Counter", data, ctx=SYSTEM)["command"])[0]["_id"])
    assert ids == [1, 2]
    assert [d["_id"] for d in host.all("Counter", ["_id", "label"])] == [1, 2]


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_update_many_on_every_engine(new_host, engine):
    hosts = [new_host("doc"), new_host(engine)]
    for host in hosts:
        for i in range(3):
            host.insert("Note", {"title": "t", "views": i, "tags": ["a"]}, EDITOR, 1, f"n{i}")
        host.run({"kind": "updateMany", "collection": "notes", "source": "default", "namespace": None,
                  "filter": {"views": {"$gte": 1}},
                  "update": {"$inc": {"views": 10}, "$unset": {"tags": ""}, "$set": {"body": "x"}}})
    doc, sql = (host.all("Note", NOTE_FIELDS) for host in hosts)
    assert sql == doc
    assert [d.get("body") for d in doc] == [None, "x", "x"]


@pytest.mark.parametrize("engine", ENGINES)
def test_archive_overwrites_by_id(new_host, engine):
    host = new_host(engine)
    reg = host.registry
    host.run(reg.plan_archive_docs("Note", [{"_id": "n1", "title": "a"}], 1)["command"])
    host.run(reg.plan_archive_docs("Note", [{"_id": "n1", "title": "b"}], 2)["command"])
    assert [(d["title"], d["deletedAt"]) for d in host.all("NoteDeleted", ["_id", "title", "deletedAt"])] == [("b", 2)]


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_hostile_field_names_stay_data(new_host, engine):
    # Without a context the data keys reach the statement unfiltered; the
    # key is a declared field here so that the write goes through.
    host = new_host(engine)
    evil = "t') || (SELECT 'x"
    host.registry.register({"name": "Odd", "collection": "odd", "idPrefix": "o", "timestamps": False,
                            "fields": {evil: "string", "plain": "string"}})
    create_table(host.engine, {"name": "Odd", "collection": "odd", "timestamps": False,
                               "fields": {evil: "string", "plain": "string"}})
    host.insert("Odd", {evil: "v", "plain": "p"}, None, 0, "o1")
    host.update("Odd", {"_id": "o1"}, {"$unset": {evil: ""}, "$set": {"plain": "q"}})
    host.update("Odd", {"_id": "o1"}, {"$set": {evil: "w"}})
    assert host.all("Odd", ["_id", "plain"]) == [{"_id": "o1", "plain": "q"}]
    row = host.engine.run({"text": f"SELECT __present FROM {host.engine.quote('odd')}", "params": []})
    # Each field set leaves the marker before it enters it again, once.
    assert row == [{"__present": f",_id,,plain,,{evil},"}]


SCALARS = {"title": st.one_of(st.none(), st.text(max_size=5)), "views": st.integers(-5, 5),
           "tags": st.lists(st.integers(0, 3), max_size=3)}
OPS = st.lists(
    st.one_of(
        st.tuples(st.just("$set"), st.sampled_from(sorted(SCALARS))).flatmap(
            lambda t: st.tuples(st.just(t[0]), st.just(t[1]), SCALARS[t[1]])),
        st.tuples(st.just("$unset"), st.sampled_from(sorted(SCALARS)), st.just("")),
        st.tuples(st.just("$inc"), st.just("views"), st.integers(-3, 3)),
    ),
    min_size=1, max_size=6,
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(steps=OPS)
def test_update_sequences_agree_with_the_document_database(new_host, steps):
    """Any sequence of single-operator updates leaves the same documents on
    SQLite as on the document database, and the present marker lists each
    field at most once."""
    hosts = [new_host("doc"), new_host("sqlite")]
    for host in hosts:
        host.insert("Note", {"title": "a", "views": 1}, SYSTEM, 1, "n1")
        for op, field, value in steps:
            if op == "$set" and value is None:
                continue  # a null "$set" writes nothing on either side
            host.update("Note", {"_id": "n1"}, {op: {field: value}}, SYSTEM, 2)
    doc, sql = (host.all("Note", NOTE_FIELDS) for host in hosts)
    assert sql == doc
    (row,) = hosts[1].engine.run({"text": "SELECT __present FROM notes", "params": []})
    names = [n for n in row["__present"].split(",") if n]
    assert len(names) == len(set(names))
