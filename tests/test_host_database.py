"""The host library (`kelvara_py.host.Database`) on the four engines: every
method, the same documents everywhere and the same stored rows on the three
SQL engines; writes that fail half way leave nothing behind; warnings of
the translation are acted on or raised; raw statements cannot write
through a read."""

from __future__ import annotations

import json

import pytest

import kelvara_py
from host_world import AUTHOR_FIELDS, BOOK_FIELDS, EDITOR, ENGINES, READER, make_database
from kelvara_py.host import Database, SqlWarning

SQL_ENGINES = ENGINES[1:]
NESTED = "HAuthor($sort: @s) { name, active, rating, born, tags, profile, books($sort: @bs) { title, pages } }"


@pytest.fixture
def new_db(request):
    return lambda name, **kw: make_database(name, request, **kw)


def blurb(doc, ctx):
    return f"{doc['title']} ({doc['pages']} pages) for {ctx['userId']}"


def story(db):
    """Every method of a Database, by an editor; what each returns."""
    db.set_async("blurb", blurb)
    seen = {}
    seen["insert"] = db.insert("HAuthor", {"_id": "a1", "name": "Ann", "active": True, "rating": 4.5, "born": 1970,
                                           "tags": ["x", 1], "profile": {"city": "Oslo", "n": [1, None]}}, EDITOR)
    seen["insert_many"] = db.insert_many("HBook", [
        {"title": "Deep", "pages": 300, "authorId": "a1", "isbn": "i1"},
        {"title": "Wide", "pages": 120, "authorId": "a1", "isbn": "i2"},
        {"title": "Tall", "pages": 80, "authorId": "a1", "isbn": "i3"},
    ], EDITOR)
    seen["mutate"] = db.mutate("HAuthor", {"_id": "a2", "name": "Bob", "active": False, "born": 1980,
                                           "books": [{"_id": "b9", "title": "Solo", "pages": 10, "isbn": "i9"}]},
                               EDITOR)
    seen["update"] = db.update("HBook", {"title": "Wide"}, {"$inc": {"pages": 5}, "$set": {"title": "Wider"}}, EDITOR)
    seen["update_none"] = db.update("HBook", {"title": "nothing"}, {"title": "x"}, EDITOR)
    db.update_many("HBook", {"pages": {"$lt": 100}}, {"$set": {"isbn": None}, "$inc": {"pages": 1}}, EDITOR)
    seen["upsert_existing"] = db.upsert("HAuthor", {"name": "Ann"}, {"rating": 5.0}, EDITOR)
    seen["upsert_new"] = db.upsert("HAuthor", {"name": "Cid"}, {"born": 1990, "active": True}, EDITOR)
    seen["remove"] = db.remove("HBook", {"title": "Deep"}, EDITOR)
    seen["count"] = db.count("HBook", {"pages": {"$gte": 11}}, EDITOR)
    seen["query"] = db.query(NESTED, {"s": {"name": 1}, "bs": {"pages": -1}}, EDITOR)
    seen["page"] = db.query_page("HAuthor($sort: @s, $skip: @k, $limit: @n) { name }",
                                 {"s": {"name": 1}, "k": 1, "n": 1}, READER)
    seen["reader"] = db.query("HBook($condition: @c) { title, author { name } }", {"c": {"pages": {"$gt": 50}}},
                              READER)
    return seen


def stored(db):
    """Every stored document of the world and of its archives, through the read path."""
    reg = db.registry
    out = {}
    for model, fields in (("HAuthor", AUTHOR_FIELDS), ("HBook", BOOK_FIELDS),
                          ("HBookDeleted", [*BOOK_FIELDS, "deletedAt"])):
        docs = db.query(f"{model} {{ {', '.join(fields)} }}", None, kelvara_py.system_context())
        out[model] = sorted(docs, key=lambda d: d["_id"])
    assert reg is db.registry
    return out


def by_id(docs):
    return sorted(docs, key=lambda d: str(d["_id"]))


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_every_method_answers_as_the_document_database(new_db, engine):
    doc = new_db("doc")
    expected, expected_rows = story(doc), stored(doc)
    db = new_db(engine)
    got = story(db)
    assert got == expected
    assert stored(db) == expected_rows
    # The story did what it says, so that equality is about something.
    assert got["mutate"] == ["a2", "b9"] and got["remove"] == 1 and got["count"] == 3
    assert got["update"]["pages"] == 125 and got["update_none"] is None
    assert [a["name"] for a in got["query"]] == ["Ann", "Bob", "Cid"]
    assert [b["title"] for b in got["query"][0]["books"]] == ["Wider", "Tall"]
    assert got["page"] == {"items": [{"_id": "a2", "name": "Bob"}], "total": 3, "hasMore": True}
    assert [d["_id"] for d in expected_rows["HBookDeleted"]] == ["id002"]


def normalised_rows(db, table):
    """The stored rows of a table in one form for every SQL engine: JSON
    text parsed, booleans as bools, the present marker as a set."""
    rows = db.raw(f"SELECT * FROM {table} ORDER BY 1")
    out = []
    for row in rows:
        norm = {}
        for k, v in row.items():
            if k == "__present":
                v = set(filter(None, v.split(",")))
            elif isinstance(v, str) and v[:1] in "[{":
                v = json.loads(v)
            elif k == "active" and v is not None:
                v = bool(v)
            norm[k] = v
        out.append(norm)
    return out


def test_the_same_rows_are_stored_on_every_sql_engine(new_db):
    rows = {}
    for engine in SQL_ENGINES:
        db = new_db(engine)
        story(db)
        rows[engine] = {t: normalised_rows(db, t) for t in ("h_authors", "h_books", "h_books_deleted")}
    assert rows["postgres"] == rows["sqlite"]
    assert rows["mysql"] == rows["sqlite"]
    assert rows["sqlite"]["h_authors"][0]["__present"] >= {"_id", "name", "tags", "profile"}


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_tables_keep_json_types_and_creating_twice_is_harmless(new_db, engine):
    db = new_db(engine)
    db.create_tables()
    db.insert("HAuthor", {"_id": "a1", "name": "Ann", "active": True, "rating": 2.0, "born": 3,
                          "tags": [1, "x", True, None, 1.5], "profile": {"a": {"b": False}}}, EDITOR)
    (doc,) = db.query("HAuthor { active, rating, born, tags, profile }", None, EDITOR)
    assert [type(doc[k]) for k in ("active", "rating", "born")] == [bool, float, int]
    assert doc["tags"] == [1, "x", True, None, 1.5] and type(doc["tags"][4]) is float
    assert doc["profile"] == {"a": {"b": False}}


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_unique_index_of_the_model_is_enforced(new_db, engine):
    db = new_db(engine)
    db.insert("HAuthor", {"_id": "a1", "name": "Ann"}, EDITOR)
    with pytest.raises(Exception):
        db.insert("HAuthor", {"_id": "a2", "name": "Ann"}, EDITOR)
    assert [d["_id"] for d in db.query("HAuthor { name }", None, EDITOR)] == ["a1"]


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_a_mutation_failing_half_way_leaves_the_tables_as_they_were(new_db, engine):
    db = new_db(engine)
    db.insert("HAuthor", {"_id": "a1", "name": "Ann"}, EDITOR)
    db.insert("HBook", {"_id": "b1", "title": "T", "authorId": "a1", "isbn": "taken"}, EDITOR)
    before = (normalised_rows(db, "h_authors"), normalised_rows(db, "h_books"))
    # The root is inserted, then the second child breaks the unique isbn.
    with pytest.raises(Exception):
        db.mutate("HAuthor", {"_id": "a2", "name": "Bob", "books": [
            {"_id": "b2", "title": "ok", "isbn": "fresh"},
            {"_id": "b3", "title": "dup", "isbn": "taken"},
        ]}, EDITOR)
    assert (normalised_rows(db, "h_authors"), normalised_rows(db, "h_books")) == before


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_a_removal_failing_after_its_archive_leaves_nothing_archived(new_db, engine):
    db = new_db(engine)
    db.insert("HBook", {"_id": "b1", "title": "T", "isbn": "i1"}, EDITOR)
    original = db._conn.execute

    def failing(text, params, fetch):
        if text.lstrip().upper().startswith("DELETE"):
            raise RuntimeError("the delete fails")
        return original(text, params, fetch)

    db._conn.execute = failing
    with pytest.raises(RuntimeError, match="the delete fails"):
        db.remove("HBook", {"_id": "b1"}, EDITOR)
    db._conn.execute = original
    assert normalised_rows(db, "h_books_deleted") == []
    assert [d["_id"] for d in db.query("HBook { title }", None, EDITOR)] == ["b1"]


@pytest.mark.parametrize("engine", ENGINES)
def test_refused_writes_keep_the_core_message_and_change_nothing(new_db, engine):
    db = new_db(engine)
    db.insert("HBook", {"_id": "b1", "title": "T"}, EDITOR)
    for attempt in (lambda: db.insert("HBook", {"_id": "b2", "title": "x"}, READER),
                    lambda: db.update("HBook", {"_id": "b1"}, {"title": "x"}, READER),
                    lambda: db.remove("HBook", {"_id": "b1"}, READER),
                    lambda: db.mutate("HAuthor", {"_id": "a1", "name": "A", "books": [{"title": "x"}]}, READER)):
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
            attempt()
    assert db.query("HBook { title }", None, EDITOR) == [{"_id": "b1", "title": "T"}]


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_raw_refuses_a_write_asked_as_a_read(new_db, engine):
    db = new_db(engine)
    db.insert("HBook", {"_id": "b1", "title": "T"}, EDITOR)
    for text in ("DELETE FROM h_books",
                 "WITH gone AS (DELETE FROM h_books RETURNING 1) SELECT 1",
                 "UPDATE h_books SET title = 'x'"):
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:"):
            db.raw(text)
    assert db.raw("SELECT title FROM h_books WHERE _id = :id", {"id": "b1"}) == [{"title": "T"}]
    db.raw("UPDATE h_books SET title = :t", {"t": "U"}, write=True)
    assert db.query("HBook { title }", None, EDITOR) == [{"_id": "b1", "title": "U"}]


@pytest.mark.parametrize("engine", ENGINES)
def test_a_sort_the_sql_cannot_order_is_applied_in_memory(new_db, engine):
    db = new_db(engine)
    for i, city in enumerate(["b", None, "a", "c"]):
        db.insert("HAuthor", {"_id": f"a{i}", "name": f"n{i}", "profile": {"city": city}}, EDITOR)
    docs = db.query("HAuthor($sort: @s) { name }", {"s": {"profile": -1}}, EDITOR)
    assert [d["_id"] for d in docs] == ["a3", "a0", "a2", "a1"]


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_a_sort_the_sql_cannot_order_under_a_page_is_raised(new_db, engine):
    db = new_db(engine)
    with pytest.raises(SqlWarning, match=r"\$sort"):
        db.query("HAuthor($sort: @s, $limit: @n) { name }", {"s": {"profile": 1}, "n": 2}, EDITOR)


@pytest.mark.parametrize("engine", ENGINES)
def test_asynchronous_computes_need_a_callback(new_db, engine):
    db = new_db(engine)
    db.insert("HBook", {"_id": "b1", "title": "T", "pages": 2}, EDITOR)
    with pytest.raises(RuntimeError, match="blurb"):
        db.query("HBook { title, blurb }", None, EDITOR)
    db.set_async("blurb", blurb)
    # Its inputs are fetched for it and dropped again when not selected.
    assert db.query("HBook { blurb }", None, EDITOR) == [{"_id": "b1", "blurb": "T (2 pages) for ed"}]


def test_database_sqlite_sets_up_a_connection_it_is_given(tmp_path):
    import sqlite3

    conn = sqlite3.connect(tmp_path / "given.db")
    reg = kelvara_py.Registry()
    reg.register({"name": "W", "collection": "w", "fields": {"name": "string"}})
    db = Database.sqlite(reg, conn)
    db.create_tables()
    db.insert("W", {"_id": "1", "name": "Ann"})
    db.insert("W", {"_id": "2", "name": "ann"})
    # REGEXP is there, and LIKE (the present marker) compares case-sensitively.
    assert [d["_id"] for d in db.query("W($condition: @c) { name }", {"c": {"name": {"$regex": "^A"}}})] == ["1"]
    assert db.count("W", {"name": {"$exists": True}}) == 2
    conn.commit()
    assert sqlite3.connect(tmp_path / "given.db").execute("SELECT COUNT(*) FROM w").fetchone() == (2,)


COUNTER = {"name": "HCounter", "collection": "h_counters", "write": ["editor"],
           "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "label": "string", "code": "string"},
           "indexes": [{"keys": {"code": 1}, "options": {"unique": True}}]}


def counter_database(engine, request) -> Database:
    reg = kelvara_py.Registry()
    reg.register(COUNTER)
    if engine == "sqlite":
        return Database.sqlite(reg, ":memory:")
    if engine == "postgres":
        conn = request.getfixturevalue("postgres_conn")
        for t in ("h_counters", "h_counters_deleted"):
            conn.execute(f'DROP TABLE IF EXISTS "{t}"')
        return Database.postgres(reg, conn)
    conn = request.getfixturevalue("mariadb_conn")
    for t in ("h_counters", "h_counters_deleted"):
        conn.cursor().execute(f"DROP TABLE IF EXISTS `{t}`")
    return Database.mysql(reg, conn)


@pytest.mark.parametrize("engine", SQL_ENGINES)
def test_auto_increment_ids_and_an_archive_that_takes_a_unique_key_twice(request, engine):
    db = counter_database(engine, request)
    db.create_tables()
    first = db.insert("HCounter", {"label": "a", "code": "k"}, EDITOR)
    assert first["_id"] == 1
    assert db.remove("HCounter", {"_id": 1}, EDITOR) == 1
    # The key is free again in the table, and its archive keeps both copies.
    assert db.insert("HCounter", {"label": "b", "code": "k"}, EDITOR)["_id"] == 2
    assert db.remove("HCounter", {"code": "k"}, EDITOR) == 1
    archived = db.query("HCounterDeleted { label, code }", None, kelvara_py.system_context())
    assert sorted((d["_id"], d["label"]) for d in archived) == [(1, "a"), (2, "b")]
