"""A federated query run unit by unit: users on the document database, their
posts on PostgreSQL, the posts' comments on SQLite, through the host loop of
examples/federated_host.py (over the runners of examples/host_loop.py) and
merge_federated. The answer must be the one
the same data gives from one document database.
"""

import os
import sys

import pytest

import kelvara_py
import sql_engines
from doc_engine import DocEngine

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from federated_host import run_federated  # noqa: E402
from host_loop import _dbapi_execute, docdb_runner, sql_runner  # noqa: E402

USER = {"name": "FxUser", "collection": "fx_users", "timestamps": False,
        "fields": {"name": "string", "team": "string", "secret": {"type": "string", "read": ["admin"]}},
        "relations": {"posts": {"model": "FxPost", "type": "many", "localField": "_id", "foreignField": "authorId"},
                      "buddy": {"model": "FxUser", "type": "one", "localField": "secret", "foreignField": "_id"}}}
POST = {"name": "FxPost", "collection": "fx_posts", "timestamps": False,
        "fields": {"title": "string", "authorId": "string", "state": "string"},
        "relations": {"comments": {"model": "FxComment", "type": "many", "localField": "_id",
                                   "foreignField": "postId"},
                      "author": {"model": "FxUser", "type": "one", "localField": "authorId", "foreignField": "_id"}}}
COMMENT = {"name": "FxComment", "collection": "fx_comments", "timestamps": False,
           "fields": {"body": "string", "postId": "string"}}

USERS = [{"_id": f"u{i}", "name": f"user {i}", "team": "ab"[i % 2], "secret": f"u{(i + 1) % 4}"} for i in range(4)]
POSTS = [{"_id": f"p{i}", "title": f"post {i}", "authorId": f"u{i % 3}", "state": ["draft", "live"][i % 2]}
         for i in range(7)]
COMMENTS = [{"_id": f"c{i}", "body": f"comment {i}", "postId": f"p{(i * 3) % 8}"} for i in range(12)]

DS = {"sources": {"pg": "postgres", "lite": "sqlite"}}


def registry(federated):
    reg = kelvara_py.Registry()
    reg.register(USER)
    reg.register({**POST, "datasource": "pg"} if federated else POST)
    reg.register({**COMMENT, "datasource": "lite"} if federated else COMMENT)
    return reg


@pytest.fixture(scope="module")
def single():
    reg = registry(False)
    engine = DocEngine(reg)
    engine.insert("fx_users", USERS)
    engine.insert("fx_posts", POSTS)
    engine.insert("fx_comments", COMMENTS)
    return engine


@pytest.fixture
def federated(postgres_conn):
    reg = registry(True)
    docs = DocEngine(reg)
    docs.insert("fx_users", USERS)
    pg = sql_engines.PostgresEngine(postgres_conn)
    pg.create(POST, POSTS)
    lite = sql_engines.SqliteEngine()
    lite.create(COMMENT, COMMENTS)

    sources = {"default": docdb_runner(docs.db), "pg": sql_runner(reg, "postgres", _dbapi_execute(pg.conn)),
               "lite": sql_runner(reg, "sqlite", _dbapi_execute(lite.conn, tuple))}
    yield reg, sources
    lite.conn.close()


def ordered(docs):
    """Documents with every related list in id order (sources return rows in their own order)."""
    out = []
    for d in sorted(docs, key=lambda d: d["_id"]):
        d = dict(d)
        for k, v in d.items():
            if isinstance(v, list) and v and isinstance(v[0], dict):
                d[k] = ordered(v)
            elif isinstance(v, dict) and "_id" in v:
                d[k] = ordered([v])[0]
        out.append(d)
    return out


QUERIES = [
    ("FxUser($condition: @u) { name, posts($condition: @p) { title, comments($condition: @all) { body } } }",
     {"u": {"team": "a"}, "p": {"state": "live"}, "all": {}}),
    ("FxUser($condition: @all) { name, team, posts($condition: @all) { title, state } }", {"all": {}}),
    ("FxPost($condition: @p) { title, author { name }, comments($condition: @all) { body } }",
     {"p": {"state": "draft"}, "all": {}}),
    ("FxComment($condition: @all) { body }", {"all": {}}),
    ("FxUser { name, posts { title, comments { body } } }", None),
    ("FxPost { title, author { name } }", None),
]


@pytest.mark.parametrize("gql, params", QUERIES)
def test_federated_answer_equals_the_single_source_answer(single, federated, gql, params):
    reg, sources = federated
    got = run_federated(reg, sources, gql, params, None, DS)
    want = single.query(gql, params)
    assert ordered(got) == ordered(want)
    assert len(got) > 0


def test_unreadable_join_field_still_joins_and_is_stripped(single, federated):
    reg, sources = federated
    ctx = {"userId": "x", "roles": ["user"]}
    gql = "FxUser($condition: @all) { name, buddy { name }, posts($condition: @any) { title } }"
    params = {"all": {}, "any": {"state": {"$in": ["draft", "live"]}}}
    got = run_federated(reg, sources, gql, params, ctx, DS)
    # "secret" (the buddy's local field) may not be read: it joins, then leaves
    want = single.query(gql, params)
    for u in want:
        u.pop("secret", None)
    assert ordered(got) == ordered(want)
    assert all("secret" not in u for u in got)


def test_text2query_child_unit_is_not_cut_to_the_root_limit(federated):
    reg, sources = federated
    reg.set_profile("text2query")
    ctx = {"userId": "x", "roles": ["admin"]}
    got = run_federated(reg, sources, "FxUser { name, posts { title } }", None, ctx, DS)
    assert sum(len(u["posts"]) for u in got) == len(POSTS)
