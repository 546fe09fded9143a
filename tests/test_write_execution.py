"""Writes executed on four engines: the document database and SQLite,
PostgreSQL and MariaDB through the dialect translation. After the same
writes, the documents read back through the read path are the same
everywhere."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvara_py
from conftest import engine_for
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
        engine = engine_for(request, name)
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
    # Archiving an id again replaces the archived document whole: fields
    # only the old version had do not survive, in the same batch or a later one.
    host = new_host(engine)
    reg = host.registry
    host.run(reg.plan_archive_docs("Note", [{"_id": "n1", "title": "a", "body": "old", "tags": ["t"], "meta": {"k": 1}},
                                            {"_id": "n2", "views": 3, "body": None}], 1)["command"])
    host.run(reg.plan_archive_docs("Note", [{"_id": "n1", "title": "b"}, {"_id": "n2", "title": "c"}], 2)["command"])
    assert host.all("NoteDeleted", [*NOTE_FIELDS, "deletedAt"]) == [
        {"_id": "n1", "title": "b", "deletedAt": 2}, {"_id": "n2", "title": "c", "deletedAt": 2}]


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


# ---------------------------------------------------------------- paths inside object fields


def path_story(host):
    """Updates of paths inside the object field "meta": each is written, with
    the objects on the way created, or the update fails as a whole."""
    host.insert("Note", {"title": "a", "meta": {"k": 1, "keep": "x"}}, EDITOR, 1, "n1")
    host.insert("Note", {"title": "b"}, EDITOR, 1, "n2")
    host.insert("Note", {"title": "c", "meta": {"a": {"b": 1, "c": 2}}, "views": 1}, EDITOR, 1, "n3")
    seen = [
        # Plain data with a dotted name becomes "$set" of the path.
        host.update("Note", {"_id": "n1"}, {"meta.k": 2}, EDITOR, 2),
        host.update("Note", {"_id": "n1"}, {"$set": {"meta.new.deep": True, "meta.list": [1, {"y": None}]},
                                            "$inc": {"meta.n": 3}}, EDITOR, 3),
        host.update("Note", {"_id": "n1"}, {"$inc": {"meta.n": 2, "views": 1}}, EDITOR, 4),
        # A document without the object gets one.
        host.update("Note", {"_id": "n2"}, {"$set": {"meta.x.y": "z"}}, EDITOR, 5),
        host.update("Note", {"_id": "n3"}, {"$unset": {"meta.a.b": "", "meta.none": ""},
                                            "$inc": {"meta.a.f": 1.5}, "$set": {"title": "c2"}}, EDITOR, 6),
        # Only members go: a document without the object still has none.
        host.update("Note", {"_id": "n2"}, {"$unset": {"meta.x": ""}}, EDITOR, 7),
    ]
    host.run({"kind": "updateMany", "collection": "notes", "source": "default", "namespace": None,
              "filter": {"title": {"$in": ["a", "c2"]}}, "update": {"$set": {"meta.tag": "m"}}})
    return seen, host.all("Note", NOTE_FIELDS)


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_paths_inside_object_fields_are_written(new_host, engine):
    expected = path_story(new_host("doc"))
    assert path_story(new_host(engine)) == expected
    seen, notes = expected
    assert seen[0]["meta"] == {"k": 2, "keep": "x"}
    assert notes[0]["meta"] == {"k": 2, "keep": "x", "new": {"deep": True}, "list": [1, {"y": None}], "n": 5,
                                "tag": "m"}
    assert notes[1]["meta"] == {} and notes[2]["meta"] == {"a": {"c": 2, "f": 1.5}, "tag": "m"}


@pytest.mark.parametrize("engine", ENGINES[1:])
@pytest.mark.parametrize("update", [
    {"$set": {"meta.num.x": 1}},          # a number on the way
    {"$set": {"meta.txt.x": 1, "title": "changed"}},
    {"$inc": {"meta.txt": 1}},            # not a number
    {"$inc": {"meta.nul": 1}},
])
def test_path_edits_the_document_cannot_take_change_nothing(new_host, engine, update):
    # The document database refuses these updates; here the row is left
    # alone and no document comes back as changed.
    host = new_host(engine)
    host.insert("Note", {"title": "a", "meta": {"num": 5, "txt": "t", "nul": None}}, EDITOR, 1, "n1")
    before = host.all("Note", NOTE_FIELDS)
    assert host.update("Note", {"_id": "n1"}, update, EDITOR, 2) is None
    assert host.all("Note", NOTE_FIELDS) == before


# ---------------------------------------------------------------- upserts

# Tags have no idPrefix: an upsert locates them by their code and has no id
# to give a new one. Gauges take their ids from the database.
TAG = {"name": "Tag", "collection": "tagsu", "timestamps": False,
       "fields": {"code": "string", "label": "string", "hits": "int", "createdBy": "string"}}
GAUGE = {"name": "Gauge", "collection": "gauges", "timestamps": False,
         "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "code": "string", "level": "number"}}


def with_model(host, defn, unique=None):
    host.registry.register(defn)
    if hasattr(host, "engine"):
        create_table(host.engine, defn)
        if unique:
            q = host.engine.quote
            col = q(unique) + ("(64)" if host.engine.backend == "mysql" else "")
            host.engine.execute(f"CREATE UNIQUE INDEX {q(defn['collection'] + '_u')} ON {q(defn['collection'])} ({col})")
    return host


def upsert_cmd(collection, flt, update):
    return {"kind": "findOneAndUpdate", "collection": collection, "source": "default", "namespace": None,
            "filter": flt, "update": update, "options": {"returnDocument": "after", "upsert": True}}


def tag_story(host):
    with_model(host, TAG)
    host.insert("Tag", {"_id": "g1", "code": "c1", "label": "a", "hits": 1}, SYSTEM)
    plan = host.registry.plan_upsert("Tag", {"code": "c1"}, {"label": "b"}, ctx=SYSTEM)["command"]
    assert "_id" not in plan["update"].get("$setOnInsert", {})
    seen = [host.run(plan),
            # "$inc" and "$unset" apply on the update branch as well.
            host.run(upsert_cmd("tagsu", {"code": "c1"}, {"$inc": {"hits": 2}, "$unset": {"label": ""}}))]
    return seen, host.all("Tag", ["_id", *TAG["fields"]])


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_upsert_without_id_updates_the_matching_row(new_host, engine):
    expected = tag_story(new_host("doc"))
    host = new_host(engine)
    assert tag_story(host) == expected
    assert expected[1] == [{"_id": "g1", "code": "c1", "hits": 3}]


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_upsert_without_id_never_inserts_a_row_without_one(new_host, engine):
    host = with_model(new_host(engine), TAG)
    host.insert("Tag", {"_id": "g1", "code": "c1"}, SYSTEM)
    plan = host.registry.plan_upsert("Tag", {"code": "c2"}, {"label": "b"}, ctx=SYSTEM)["command"]
    with pytest.raises(Exception, match="upsert 无法插入：未提供 _id"):
        host.run(plan)
    assert host.all("Tag", ["_id", "code", "label"]) == [{"_id": "g1", "code": "c1"}]
    rows = host.engine.run({"text": f"SELECT COUNT(*) AS n FROM {host.engine.quote('tagsu')}", "params": []})
    assert rows == [{"n": 1}]


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_upsert_of_an_auto_increment_model_takes_the_assigned_id(new_host, engine):
    host = with_model(new_host(engine), GAUGE, unique="code")
    first = host.run(upsert_cmd("gauges", {"code": "x"}, {"$set": {"level": 1}}))
    second = host.run(upsert_cmd("gauges", {"code": "x"}, {"$set": {"level": 2}}))
    assert first == {"_id": 1, "code": "x", "level": 1.0} and second == {"_id": 1, "code": "x", "level": 2.0}


def set_on_insert_story(host):
    # The insert branch writes every "$setOnInsert" member, a null one as a
    # stored null; the update branch leaves them alone.
    cmd = upsert_cmd("notes", {"_id": "n9"}, {"$set": {"title": "x", "updatedAt": 2},
                                              "$setOnInsert": {"createdBy": "alice", "createdAt": 1, "secret": None,
                                                               "tags": ["a"]}})
    inserted = host.run(cmd)
    cmd["update"]["$set"] = {"title": "y", "updatedAt": 3}
    cmd["update"]["$setOnInsert"]["createdBy"] = "bob"
    updated = host.run(cmd)
    return inserted, updated, host.all("Note", NOTE_FIELDS)


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_upsert_writes_every_set_on_insert_member(new_host, engine):
    expected = set_on_insert_story(new_host("doc"))
    assert set_on_insert_story(new_host(engine)) == expected
    inserted, updated, stored = expected
    assert inserted == {"_id": "n9", "title": "x", "createdBy": "alice", "createdAt": 1, "updatedAt": 2,
                        "secret": None, "tags": ["a"]}
    assert stored == [{**inserted, "title": "y", "updatedAt": 3}] == [updated]


# ---------------------------------------------------------------- restored types


GAUGE_TYPES = {"name": "Meter", "collection": "meters", "idPrefix": "m", "timestamps": False,
               "fields": {"level": "number", "ratio": "float", "count": "int", "on": "bool"}}


@pytest.mark.parametrize("engine", ENGINES[1:])
def test_restored_values_keep_the_declared_type(new_host, engine):
    # However the engine hands an integral value over (SQLite's RETURNING
    # gives the integer it was written as), a number field comes back as a
    # float, an int field as an int and a bool field as a bool.
    host = with_model(new_host(engine), GAUGE_TYPES)
    host.insert("Meter", {"level": 5, "ratio": 2, "count": 3, "on": True}, SYSTEM, 0, "m1")
    returned = host.update("Meter", {"_id": "m1"}, {"$inc": {"level": 1, "count": 1}}, SYSTEM)
    read = host.all("Meter", ["_id", "level", "ratio", "count", "on"])
    upserted = host.run(upsert_cmd("meters", {"_id": "m2"}, {"$set": {"level": 7, "count": 4, "on": False}}))
    for doc, level in ((returned, 6), (read[0], 6), (upserted, 7)):
        assert doc["level"] == level and type(doc["level"]) is float
        assert type(doc["count"]) is int and type(doc["on"]) is bool
    assert type(returned["ratio"]) is float and type(read[0]["ratio"]) is float
