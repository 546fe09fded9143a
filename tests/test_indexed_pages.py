"""A page of each parent's children read per parent, where the children's
model declares an index on the foreign field: the tables made from the
models carry that index, and the documents are those of the window form
(the same models without the declaration), on every SQL engine, on tables
Kelvara made and on tables it did not."""

import pytest

import host_loop
import kelvara_py

QUERY = {"sqlite": host_loop.query_sqlite, "postgres": host_loop.query_postgres, "mysql": host_loop.query_mysql}


def index_columns(engine, table):
    """The first column of every index on the table, from the catalogue."""
    if engine.backend == "sqlite":
        names = [r[1] for r in engine.execute(f"PRAGMA index_list({engine.quote(table)})").fetchall()]
        return {engine.execute(f"PRAGMA index_info({engine.quote(n)})").fetchall()[0][2] for n in names}
    if engine.backend == "postgres":
        rows = engine.execute("SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                              "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0] "
                              "WHERE c.relname = $1", [table]).fetchall()
        return {r[0] for r in rows}
    rows = engine.execute(f"SHOW INDEX FROM {engine.quote(table)}").fetchall()
    return {r[4] for r in rows if r[3] == 1}


def test_a_declared_index_of_one_key_is_made_with_the_table(sql_engine):
    reg = kelvara_py.Registry()
    reg.register({"name": "Doc", "collection": "docs_idx", "timestamps": False,
                  "fields": {"code": "string", "rank": "int", "other": "string"},
                  "indexes": [{"keys": {"code": 1}}, {"keys": {"rank": -1}, "options": {"unique": False}},
                              {"keys": {"nope": 1}}]})
    sql_engine.execute("DROP TABLE IF EXISTS " + sql_engine.quote("docs_idx"))
    for text in reg.create_tables_sql(sql_engine.backend, ["Doc"]):
        sql_engine.execute(text)
    columns = index_columns(sql_engine, "docs_idx")
    assert {"code", "rank"} <= columns and "other" not in columns
    # An index naming an undeclared field has no column to cover.
    assert "nope" not in columns


AUTHOR = {"name": "PAuthor", "collection": "p_authors", "timestamps": False, "idColumn": "id", "presentMarker": False,
          "fields": {"_id": "int", "name": "string"},
          "relations": {"books": {"model": "PBook", "type": "many", "localField": "_id", "foreignField": "authorId"}}}
BOOK = {"name": "PBook", "collection": "p_books", "timestamps": False, "idColumn": "id", "presentMarker": False,
        "fields": {"_id": "int", "authorId": "int", "title": "string", "pages": "int"}}
BOOKS = [(1, 1, "a", 10), (2, 1, "b", None), (3, 1, "c", 30), (4, 1, "d", 30), (5, 2, "e", 5), (6, 2, None, None)]


@pytest.fixture
def plain_tables(sql_engine):
    """Tables made with plain SQL: integer keys named id, NULLs, an index on
    the foreign key, one author without books."""
    q = sql_engine.quote
    for table in ("p_books", "p_authors"):
        sql_engine.execute(f"DROP TABLE IF EXISTS {q(table)}")
    sql_engine.execute(f"CREATE TABLE {q('p_authors')} ({q('id')} INTEGER PRIMARY KEY, {q('name')} VARCHAR(50))")
    sql_engine.execute(f"CREATE TABLE {q('p_books')} ({q('id')} INTEGER PRIMARY KEY, {q('authorId')} INTEGER, "
                       f"{q('title')} VARCHAR(50), {q('pages')} INTEGER)")
    sql_engine.execute(f"CREATE INDEX p_books_author ON {q('p_books')} ({q('authorId')})")
    marks = sql_engine.placeholders(4)
    for author in ((1, "Ann"), (2, "Bob"), (3, "Cid")):
        sql_engine.execute(f"INSERT INTO {q('p_authors')} VALUES ({marks[0]}, {marks[1]})", list(author))
    for book in BOOKS:
        sql_engine.execute(f"INSERT INTO {q('p_books')} VALUES ({', '.join(marks)})", list(book))
    return sql_engine


@pytest.mark.parametrize("gql, params", [
    ("PAuthor { name, books($sort: @s, $limit: @n) { title, pages } }", {"s": {"pages": -1}, "n": 2}),
    ("PAuthor { name, books($sort: @s, $skip: @k, $limit: @n) { title } }", {"s": {"pages": 1}, "k": 1, "n": 2}),
    ("PAuthor($condition: @c) { name, books($condition: @bc, $limit: @n) { _id, title } }",
     {"c": {"name": {"$ne": "Bob"}}, "bc": {"pages": {"$gte": 10}}, "n": 2}),
])
def test_a_page_per_parent_on_tables_kelvara_did_not_make(plain_tables, gql, params):
    def documents(book):
        reg = kelvara_py.Registry()
        reg.register(AUTHOR)
        reg.register(book)
        return QUERY[plain_tables.backend](reg, plain_tables.conn, gql, params).items

    indexed = documents({**BOOK, "indexes": [{"keys": {"authorId": 1}}]})
    assert indexed == documents(BOOK)
    by_name = {d["name"]: d["books"] for d in indexed}
    assert by_name["Cid"] == [] and by_name["Ann"]


def test_a_member_reaches_only_own_posts_through_pages_and_counts(sql_engine):
    """Posts are readable by their creator only: read per parent through the
    index, counted per owner, a member neither sees nor counts another
    user's posts."""
    from blog_fixture import DATA, MODELS, OWNER, register

    for defn in MODELS:
        sql_engine.create(defn, DATA[defn["collection"]])
    reg = register(kelvara_py.Registry(), indexed=True)
    docs = QUERY[sql_engine.backend](reg, sql_engine.conn, "User { postCount, posts($sort: @s, $limit: @n) { title } }",
                                     {"s": {"views": -1}, "n": 10}, OWNER).items
    own = {p["title"] for p in DATA["posts"] if p["createdBy"] == OWNER["userId"]}
    by_id = {d["_id"]: d for d in docs}
    assert {p["title"] for p in by_id[OWNER["userId"]]["posts"]} == own and by_id[OWNER["userId"]]["postCount"] == len(own)
    others = [d for i, d in by_id.items() if i != OWNER["userId"]]
    assert others and all(d["posts"] == [] and d["postCount"] == 0 for d in others)
