"""Sort specifications keep the caller's key order.

The keys of a sort rank one another: {"title": 1, "likes": -1} sorts by
title first. Every "$sort" a read method returns lists its keys in the order
the caller gave them, at the root, per relation, in the two-phase and count
plans and in host pipelines; every other returned object keeps byte order.
"""

import pytest

import kelvara_py
from doc_engine import DocEngine

# Byte order would put "likes" before "title".
SORT = {"title": 1, "likes": -1}


@pytest.fixture
def reg():
    r = kelvara_py.Registry()
    r.register(
        {
            "name": "User",
            "collection": "users",
            "fields": {"name": "string"},
            "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
        }
    )
    r.register(
        {
            "name": "Post",
            "collection": "posts",
            "fields": {"title": "string", "likes": "int", "authorId": "string"},
            "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}},
        }
    )
    return r


def sort_stages(value):
    """Every "$sort" value anywhere in a returned plan, in document order."""
    if isinstance(value, dict):
        found = [value["$sort"]] if "$sort" in value else []
        return found + [s for k, v in value.items() if k != "$sort" for s in sort_stages(v)]
    if isinstance(value, list):
        return [s for v in value for s in sort_stages(v)]
    return []


PARAMS = {"s": SORT, "n": 5, "k": 1}


@pytest.mark.parametrize(
    "call, expected_sorts",
    [
        pytest.param(lambda r: r.plan_query("Post($sort: @s) { title }", PARAMS), 1, id="root"),
        pytest.param(lambda r: r.plan_query_one("Post($sort: @s) { title }", PARAMS), 1, id="one"),
        pytest.param(lambda r: r.build_pipeline("Post($sort: @s) { title }", PARAMS), 1, id="build_pipeline"),
        pytest.param(lambda r: r.plan_query("User { posts($sort: @s, $limit: @n) { title } }", PARAMS), 1,
                     id="per-relation"),
        pytest.param(lambda r: r.plan_query("Post($sort: @s, $skip: @k, $limit: @n) { title, author { name } }",
                                            PARAMS), 2, id="two-phase"),
        pytest.param(lambda r: r.plan_query_with_count("Post($sort: @s, $limit: @n) { title }", PARAMS), 1,
                     id="with-count"),
        pytest.param(lambda r: r.plan_query("Post($pipeline: @p, $sort: @s) { title }", {**PARAMS, "p": []}), 1,
                     id="pass-through-override"),
        pytest.param(lambda r: r.plan_query("Post($pipeline: @p) { title }", {"p": [{"$sort": dict(SORT)}]}), 1,
                     id="pass-through-own-stage"),
    ],
)
def test_every_returned_sort_keeps_the_callers_key_order(reg, call, expected_sorts):
    sorts = sort_stages(call(reg))
    assert len(sorts) >= expected_sorts
    assert [list(s) for s in sorts] == [["title", "likes"]] * len(sorts)


def test_two_phase_plan_sort_member_keeps_the_order(reg):
    plan = reg.plan_query("Post($sort: @s, $skip: @k, $limit: @n) { title, author { name } }", PARAMS)
    assert plan["mode"] == "two_phase"
    assert list(plan["sort"]["$sort"]) == ["title", "likes"]


def test_other_objects_keep_byte_order(reg):
    plan = reg.plan_query("Post($condition: @c, $sort: @s) { title }", {"c": {"title": "x", "likes": 2}, "s": SORT})
    (match,) = [s["$match"] for s in plan["commands"][0]["pipeline"] if "$match" in s]
    assert list(match) == ["likes", "title"]
    assert list(reg.filter_writable_data("Post", None, {"title": "t", "likes": 1})) == ["likes", "title"]


POSTS = [
    {"_id": "p1", "title": "b", "likes": 1, "authorId": "u1"},
    {"_id": "p2", "title": "a", "likes": 1, "authorId": "u1"},
    {"_id": "p3", "title": "a", "likes": 9, "authorId": "u1"},
    {"_id": "p4", "title": "c", "likes": 5, "authorId": "u1"},
]
# title ascending, then likes descending
BY_TITLE_THEN_LIKES = ["p3", "p2", "p1", "p4"]


@pytest.fixture
def engine(reg):
    e = DocEngine(reg)
    e.insert("users", [{"_id": "u1", "name": "Ann"}])
    e.insert("posts", POSTS)
    return e


@pytest.mark.parametrize(
    "gql, pick",
    [
        ("Post($sort: @s) { title }", lambda docs: docs),
        ("Post($sort: @s, $skip: @k, $limit: @n) { title, author { name } }", lambda docs: docs),
        ("User { posts($sort: @s) { title } }", lambda docs: docs[0]["posts"]),
    ],
    ids=["root", "two-phase", "per-relation"],
)
def test_documents_come_back_ranked_by_the_first_key_first(engine, gql, pick):
    docs = engine.query(gql, {"s": SORT, "k": 0, "n": 10})
    assert [d["_id"] for d in pick(docs)] == BY_TITLE_THEN_LIKES
