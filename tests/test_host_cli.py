"""The installed package as a user meets it: a short script in a fresh
interpreter, the command line (`python -m kelvara_py`) on SQLite and
PostgreSQL, the asyncio driver and the federation of two databases."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

import kelvara_py
from conftest import child_env
from host_world import EDITOR, make_database
from kelvara_py.host import AsyncDatabase, Database, Sources

SCRIPT = """\
from kelvara_py import Registry
from kelvara_py.host import Database
reg = Registry()
reg.register({"name": "User", "collection": "users", "fields": {"name": "string"},
              "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}})
reg.register({"name": "Post", "collection": "posts", "idPrefix": "p", "write": ["writer"],
              "fields": {"title": "string", "authorId": "string"}})
db = Database.OPENER
db.create_tables()
ctx = {"userId": "u1", "roles": ["writer"]}
db.insert("User", {"_id": "u1", "name": "Ann"}, ctx)
db.insert("Post", {"title": "Hello", "authorId": "u1"}, ctx)
print(db.query("User { name, posts { title } }", None, ctx))
"""

MODELS = [
    {"name": "Artist", "collection": "artist", "fields": {"name": "string"},
     "relations": {"albums": {"model": "Album", "foreignField": "artistId"}}},
    {"name": "Album", "collection": "album", "idPrefix": "al", "fields": {"title": "string", "artistId": "string"}},
]


def run_script(code: str) -> str:
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=child_env())
    assert done.returncode == 0, done.stderr
    return done.stdout


def cli(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "kelvara_py", *args], capture_output=True, text=True, timeout=120,
                          env=child_env())


def cli_json(*args: str):
    done = cli(*args)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def pg_url(conn) -> str:
    info = conn.info
    return f"postgresql://{info.user}@{info.host}:{info.port}/{info.dbname}"


@pytest.fixture
def pg_db(postgres_conn):
    """A fresh PostgreSQL database on the session server: (url, connection)."""
    import psycopg

    name = "kelvara_cli"
    postgres_conn.execute(f"DROP DATABASE IF EXISTS {name}")
    postgres_conn.execute(f"CREATE DATABASE {name}")
    info = postgres_conn.info
    url = f"postgresql://{info.user}@{info.host}:{info.port}/{name}"
    conn = psycopg.connect(url, autocommit=True)
    yield url, conn
    conn.close()
    postgres_conn.execute(f"DROP DATABASE IF EXISTS {name}")


def test_the_short_script_runs_against_the_installed_package(tmp_path):
    code = SCRIPT.replace("OPENER", f"sqlite(reg, {str(tmp_path / 'app.db')!r})")
    assert len(code.strip().splitlines()) < 15
    expected = "[{'_id': 'u1', 'name': 'Ann', 'posts': [{'title': 'Hello'}]}]"
    assert run_script(code).strip() == expected
    # Run again on the same file: the tables are there, the user is not inserted twice.
    again = code.replace('db.insert("User", {"_id": "u1", "name": "Ann"}, ctx)\n', "")
    assert run_script(again).strip().count("Hello") == 2


def test_the_short_script_runs_on_postgres(pg_db):
    url, _ = pg_db
    code = "import psycopg\n" + SCRIPT.replace("OPENER", f"postgres(reg, psycopg.connect({url!r}, autocommit=True))")
    assert run_script(code).strip() == "[{'_id': 'u1', 'name': 'Ann', 'posts': [{'title': 'Hello'}]}]"


def load_music(db: Database):
    db.create_tables()
    db.insert("Artist", {"_id": "r1", "name": "Ray"})
    db.insert("Artist", {"_id": "r2", "name": "Sam"})
    for title, artist in (("One", "r1"), ("Two", "r1"), ("Solo", "r2")):
        db.insert("Album", {"_id": title.lower(), "title": title, "artistId": artist})


def music_registry():
    reg = kelvara_py.Registry()
    for m in MODELS:
        reg.register(m)
    return reg


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_cli_plans_translates_queries_and_introspects(request, tmp_path, backend):
    models = tmp_path / "models.json"
    models.write_text(json.dumps(MODELS))
    if backend == "sqlite":
        url = f"sqlite:///{tmp_path / 'music.db'}"
        db = Database.sqlite(music_registry(), str(tmp_path / "music.db"))
    else:
        url, conn = request.getfixturevalue("pg_db")
        db = Database.postgres(music_registry(), conn)
    load_music(db)
    gql = "Artist($sort: @s) { name, albums($sort: @as) { title } }"
    params = json.dumps({"s": {"name": 1}, "as": {"title": 1}})
    expected = [{"_id": "r1", "name": "Ray", "albums": [{"title": "One"}, {"title": "Two"}]},
                {"_id": "r2", "name": "Sam", "albums": [{"title": "Solo"}]}]

    plan = cli_json("plan", "--models", str(models), "--params", params, gql)
    assert plan["mode"] == "aggregate" and plan["commands"][0]["collection"] == "artist"
    (translated,) = cli_json("sql", "--backend", backend, "--models", str(models), "--params", params, gql)
    assert translated["backend"] == backend and len(translated["stmts"]) == 1
    assert cli_json("query", "--db", url, "--models", str(models), "--params", params, gql) == expected

    # Introspect, add the relation the tables do not declare, read nested.
    overlay = tmp_path / "overlay.json"
    overlay.write_text(json.dumps([{"name": "artist", "relations": {
        "albums": {"model": "album", "foreignField": "artistId"}}}]))
    drafts = cli_json("introspect", "--db", url, "--overlay", str(overlay))
    assert sorted(d["collection"] for d in drafts) == ["album", "artist"]
    assert all("__present" not in d["fields"] for d in drafts)
    drafted = tmp_path / "drafted.json"
    drafted.write_text(json.dumps(drafts))
    got = cli_json("query", "--db", url, "--models", str(drafted), "--params", params,
                   gql.replace("Artist", "artist"))
    assert got == expected


def test_cli_reports_the_core_message_and_fails(tmp_path):
    models = tmp_path / "models.json"
    models.write_text(json.dumps(MODELS))
    done = cli("plan", "--models", str(models), "Nobody { name }")
    assert done.returncode == 1 and "Nobody" in done.stderr and done.stdout == ""


PLAIN_SQL = """
    CREATE TABLE artist (id INTEGER PRIMARY KEY, name TEXT, born INTEGER);
    CREATE TABLE album (id INTEGER PRIMARY KEY, title TEXT, rating REAL,
                        artist_id INTEGER REFERENCES artist(id));
    INSERT INTO artist VALUES (1, 'Ray', 1930), (2, 'Nina', NULL), (3, 'Solo', 1950);
    INSERT INTO album VALUES (1, 'One', 4.5, 1), (2, 'Two', NULL, 1), (3, 'Wild', 5, 2);
"""


@pytest.fixture(params=["sqlite", "postgres"])
def plain_database(request, tmp_path):
    """A database made with plain SQL (integer keys named "id", a foreign
    key, NULLs, no present marker): (url, run one statement)."""
    if request.param == "sqlite":
        import sqlite3

        path = tmp_path / "plain.db"
        conn = sqlite3.connect(path)
        conn.executescript(PLAIN_SQL)
        conn.close()
        return f"sqlite:///{path}"
    url, conn = request.getfixturevalue("pg_db")
    for statement in filter(str.strip, PLAIN_SQL.split(";")):
        conn.execute(statement)
    return url


def test_introspect_then_query_on_a_database_made_with_plain_sql(plain_database, tmp_path):
    drafts = cli_json("introspect", "--db", plain_database)
    artist = next(d for d in drafts if d["collection"] == "artist")
    assert artist["idColumn"] == "id" and artist["presentMarker"] is False
    (rel,) = artist["relations"]
    path = tmp_path / "drafts.json"
    path.write_text(json.dumps(drafts))
    gql = f"artist($condition: @c, $sort: @s) {{ name, born, {rel}($sort: @as) {{ title, rating }} }}"
    params = json.dumps({"c": {"_id": {"$in": [1, 2]}}, "s": {"name": 1}, "as": {"title": 1}})
    got = cli_json("query", "--db", plain_database, "--models", str(path), "--params", params, gql)
    # A NULL column is an absent field (finishing fills the type's default);
    # ids and integers stay integers.
    assert got == [
        {"_id": 2, "name": "Nina", "born": 0, rel: [{"title": "Wild", "rating": 5.0}]},
        {"_id": 1, "name": "Ray", "born": 1930, rel: [{"title": "One", "rating": 4.5}, {"title": "Two"}]},
    ]
    # Counts, conditions on absent fields and relation filters read the same tables.
    count = cli_json("query", "--db", plain_database, "--models", str(path),
                     "--params", json.dumps({"c": {"born": None}}), "artist($condition: @c) { name }")
    assert count == [{"_id": 2, "name": "Nina"}]
    lonely = cli_json("query", "--db", plain_database, "--models", str(path),
                      "--params", json.dumps({"c": {rel: {"$exists": False}}}), "artist($condition: @c) { name }")
    assert lonely == [{"_id": 3, "name": "Solo"}]


def open_plain(url: str, registry) -> Database:
    if url.startswith("sqlite:///"):
        return Database.sqlite(registry, url[len("sqlite:///"):])
    import psycopg

    return Database.postgres(registry, psycopg.connect(url, autocommit=True))


def test_every_write_reaches_a_table_kelvara_did_not_make(plain_database):
    reg = kelvara_py.Registry()
    for d in cli_json("introspect", "--db", plain_database):
        reg.register(d)
    db = open_plain(plain_database, reg)
    db.create_tables()  # the archive tables; the plain ones stay as they are
    system = kelvara_py.system_context()
    db.insert("artist", {"_id": 4, "name": "Neu"}, system)
    db.insert_many("artist", [{"_id": 6, "name": "Six", "born": 1960}], system)
    assert db.update("artist", {"_id": 2}, {"born": 1933}, system)["born"] == 1933
    db.update("artist", {"_id": 6}, {"$unset": {"born": ""}}, system)
    db.update_many("album", {"artist_id": 1}, {"rating": 3.0}, system)
    assert db.upsert("artist", {"_id": 5}, {"name": "Up"}, system)["name"] == "Up"
    assert db.upsert("artist", {"_id": 5}, {"name": "Up2"}, system)["name"] == "Up2"
    db.remove("artist", {"_id": 3}, system)
    raw = db.raw("SELECT id, name, born FROM artist ORDER BY id")
    assert [tuple(r.values()) for r in raw] == [(1, "Ray", 1930), (2, "Nina", 1933), (4, "Neu", None),
                                                (5, "Up2", None), (6, "Six", None)]
    assert [r["rating"] for r in db.raw("SELECT rating FROM album ORDER BY id")] == [3.0, 3.0, 5.0]
    # What was written reads back with the same meaning: NULL is absent.
    unborn = db.query("artist($condition: @c, $sort: @s) { name }", {"c": {"born": {"$exists": False}}, "s": {"_id": 1}})
    assert [a["name"] for a in unborn] == ["Neu", "Up2", "Six"]
    assert db.count("artist", {"born": None}) == 3
    db.close()


def test_async_database_runs_the_same_methods(request, postgres_conn):
    import psycopg

    sync_db = make_database("postgres", request)  # fresh tables of the world
    reg = sync_db.registry
    info = postgres_conn.info

    async def main():
        conn = await psycopg.AsyncConnection.connect(pg_url(postgres_conn), autocommit=True)
        try:
            db = AsyncDatabase.postgres(reg, conn, clock=lambda: 5, new_id=iter(["x1", "x2", "x3"]).__next__)

            async def blurb(doc, ctx):
                await asyncio.sleep(0)
                return doc["title"].upper()

            db.set_async("blurb", blurb)
            await db.create_tables()
            await db.insert("HAuthor", {"_id": "a1", "name": "Ann"}, EDITOR)
            await db.mutate("HAuthor", {"_id": "a2", "name": "Bob", "books": [{"title": "t", "isbn": "i"}]}, EDITOR)
            with pytest.raises(Exception):
                await db.mutate("HAuthor", {"_id": "a3", "name": "Cid", "books": [{"title": "u", "isbn": "i"}]},
                                EDITOR)
            await db.update("HBook", {"title": "t"}, {"pages": 3}, EDITOR)
            page = await db.query_page("HAuthor($sort: @s, $limit: @n) { name, books { title } }",
                                       {"s": {"name": 1}, "n": 1}, EDITOR)
            books = await db.query("HBook { title, pages, blurb }", None, EDITOR)
            await db.remove("HAuthor", {"_id": "a1"}, EDITOR)
            return page, books, await db.count("HAuthor", None, EDITOR)
        finally:
            await conn.close()

    page, books, left = asyncio.run(main())
    assert info.port
    assert page == {"items": [{"_id": "a1", "name": "Ann", "books": []}], "total": 2, "hasMore": True}
    assert books == [{"_id": "x2", "title": "t", "pages": 3, "blurb": "T"}]
    assert left == 1


def test_sources_join_a_query_across_two_databases(request):
    docs = make_database("doc", request)
    reg = docs.registry
    lite_reg = kelvara_py.Registry()
    from host_world import AUTHOR, BOOK

    # Books live on SQLite ("lite"), authors on the document database.
    for r in (reg, lite_reg):
        r.clear_schemas()
        r.register(AUTHOR)
        r.register({**BOOK, "datasource": "lite"})
    lite = Database.sqlite(reg, ":memory:")
    lite.create_tables(["HBook"])
    docs.insert("HAuthor", {"_id": "a1", "name": "Ann"}, EDITOR)
    docs.insert("HAuthor", {"_id": "a2", "name": "Bob"}, EDITOR)
    for i, author in enumerate(["a1", "a1", "a2"]):
        lite.insert("HBook", {"_id": f"b{i}", "title": f"t{i}", "authorId": author}, EDITOR)
    got = Sources({"default": docs, "lite": lite}).query("HAuthor($sort: @s) { name, books { title } }",
                                                         {"s": {"name": 1}}, EDITOR)
    assert [(a["name"], sorted(b["title"] for b in a["books"])) for a in got] == [("Ann", ["t0", "t1"]),
                                                                                ("Bob", ["t2"])]
