"""Aggregate computed fields inside relation selections and as sort keys,
planned and run on the in-process document database: the values and the
order that come back are checked against hand-computed ones."""

import pytest

import kelvara_py
from doc_engine import DocEngine

USERS = [
    {"_id": "u1", "name": "Ann"},
    {"_id": "u2", "name": "Bob"},
    {"_id": "u3", "name": "Cid"},
]
POSTS = [
    {"_id": "p1", "title": "A", "authorId": "u2", "likes": 5},
    {"_id": "p2", "title": "B", "authorId": "u2", "likes": 1},
    {"_id": "p3", "title": "C", "authorId": "u2", "likes": 2},
    {"_id": "p4", "title": "D", "authorId": "u3", "likes": 7},
]
COMMENTS = [
    {"_id": "c1", "postId": "p1"},
    {"_id": "c2", "postId": "p3"},
    {"_id": "c3", "postId": "p3"},
    {"_id": "c4", "postId": "p4"},
]


@pytest.fixture
def world():
    reg = kelvara_py.Registry()
    reg.register(
        {
            "name": "User",
            "collection": "users",
            "fields": {"name": "string"},
            "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
            "computes": {
                "postCount": {"agg": {"$count": "posts"}},
                "likeSum": {"agg": {"$sum": "posts.likes"}, "read": ["analyst"]},
            },
        }
    )
    reg.register(
        {
            "name": "Post",
            "collection": "posts",
            "fields": {"title": "string", "authorId": "string", "likes": "int"},
            "relations": {
                "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                "comments": {"model": "Comment", "foreignField": "postId"},
            },
            "computes": {"commentCount": {"agg": {"$count": "comments"}}},
        }
    )
    reg.register({"name": "Comment", "collection": "comments", "fields": {"postId": "string"}})
    engine = DocEngine(reg)
    engine.insert("users", USERS)
    engine.insert("posts", POSTS)
    engine.insert("comments", COMMENTS)
    return engine


def fetch(world, gql, params=None, ctx=None):
    plan = world.registry.plan_query(gql, params, ctx)
    items = world.run_plan(plan)
    return world.registry.prepare_query(plan["postprocess"], items, ctx)["items"]


def test_aggregate_inside_a_to_one_relation(world):
    docs = fetch(world, "Post($sort: @s) { title, author { name, postCount } }", {"s": {"title": 1}})
    assert [(d["title"], d["author"]) for d in docs] == [
        ("A", {"name": "Bob", "postCount": 3}),
        ("B", {"name": "Bob", "postCount": 3}),
        ("C", {"name": "Bob", "postCount": 3}),
        ("D", {"name": "Cid", "postCount": 1}),
    ]


def test_aggregate_inside_a_to_many_relation_at_two_levels(world):
    docs = fetch(world, "User($sort: @s) { name, posts($sort: @ps) { title, commentCount, author { postCount } } }",
                 {"s": {"name": 1}, "ps": {"title": 1}})
    assert [(d["name"], d["posts"]) for d in docs] == [
        ("Ann", []),
        ("Bob", [
            {"title": "A", "commentCount": 1, "author": {"postCount": 3}},
            {"title": "B", "commentCount": 0, "author": {"postCount": 3}},
            {"title": "C", "commentCount": 2, "author": {"postCount": 3}},
        ]),
        ("Cid", [{"title": "D", "commentCount": 1, "author": {"postCount": 1}}]),
    ]


@pytest.mark.parametrize(
    "gql, params, expected",
    [
        ("User($sort: @s) { name, postCount }", {"s": {"postCount": -1}}, ["Bob", "Cid", "Ann"]),
        # Sorted by the aggregate without selecting it: still computed first.
        ("User($sort: @s, $limit: @n) { name }", {"s": {"postCount": 1}, "n": 2}, ["Ann", "Cid"]),
        # Paged with a joined relation: the sort must see the aggregate, so
        # the page is not chosen by a first phase that lacks it.
        ("User($sort: @s, $limit: @n) { name, posts { title } }", {"s": {"postCount": -1}, "n": 1}, ["Bob"]),
    ],
)
def test_sort_by_an_aggregate_orders_the_rows(world, gql, params, expected):
    plan = world.registry.plan_query(gql, params)
    assert plan["mode"] == "aggregate"
    assert [d["name"] for d in world.run_plan(plan)] == expected


def test_sort_by_an_aggregate_inside_a_relation(world):
    docs = fetch(world, "User($condition: @c) { posts($sort: @ps, $limit: @n) { title } }",
                 {"c": {"_id": "u2"}, "ps": {"commentCount": -1}, "n": 2})
    assert docs == [{"_id": "u2", "posts": [{"title": "C"}, {"title": "A"}]}]


def test_aggregate_stages_follow_paging_unless_sorted_by(world):
    stages = world.registry.build_pipeline("User($limit: @n) { postCount }", {"n": 2})["pipeline"]
    assert [next(iter(s)) for s in stages] == ["$limit", "$lookup", "$addFields"]
    stages = world.registry.build_pipeline("User($sort: @s, $limit: @n) { name }", {"s": {"postCount": 1}, "n": 2})[
        "pipeline"]
    assert [next(iter(s)) for s in stages] == ["$lookup", "$addFields", "$sort", "$limit"]


def test_sort_by_an_unreadable_aggregate_is_refused(world):
    # Ordering by a value reveals it, so the sort is refused rather than
    # silently dropped or answered.
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        world.registry.plan_query("User($sort: @s) { name }", {"s": {"likeSum": -1}}, {"role": "member"})
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        world.registry.plan_query("Post { author($sort: @s) { name } }", {"s": {"likeSum": 1}}, {"role": "member"})
    plan = world.registry.plan_query("User($sort: @s) { name }", {"s": {"likeSum": -1}}, {"role": "analyst"})
    assert [d["name"] for d in world.run_plan(plan)] == ["Bob", "Cid", "Ann"]


def test_unreadable_aggregate_inside_a_relation_is_left_out(world):
    docs = fetch(world, "Post($condition: @c) { author { likeSum, postCount } }", {"c": {"_id": "p4"}},
                 {"role": "member"})
    assert docs == [{"_id": "p4", "author": {"postCount": 1}}]
