"""Read access, attacked from outside: a caller tries to read rows, fields or
collections they may not, through host pipelines, contexts without a user,
computes inside relations and creator-only fields, and fails.

Each attack is planned, run on the in-process document database
(tests/doc_engine.py) and finalised with prepare_query, the way a host does.
"""

import pytest

import kelvara_py
from doc_engine import DocEngine

NO_ACCESS = "ERR_PERMISSION:无访问权限"
U1 = {"userId": "u1"}
SYSTEM = kelvara_py.system_context()

USERS = [
    {"_id": "u1", "name": "Ann", "email": "ann@x"},
    {"_id": "u2", "name": "Bob", "email": "bob@x"},
]
POSTS = [
    {"_id": "p1", "title": "A", "status": "draft", "at": 1, "authorId": "u1", "createdBy": "u1", "note": "n1"},
    {"_id": "p2", "title": "B", "status": "published", "at": 2, "authorId": "u1", "createdBy": "u1", "note": "n2"},
    {"_id": "p3", "title": "C", "status": "draft", "at": 3, "authorId": "u2", "createdBy": "u2", "note": "n3"},
    {"_id": "p4", "title": "D", "status": "published", "at": 4, "authorId": "u2", "createdBy": "u2", "note": "n4"},
]
COMMENTS = [
    {"_id": "c1", "postId": "p1", "body": "hi", "authorId": "u2"},
    {"_id": "c2", "postId": "p4", "body": "yo", "authorId": "u1"},
]


@pytest.fixture
def world():
    """Posts readable by their creators and by editors; a journal readable by
    readers, with a creator-only note; e-mail addresses only for admins."""
    reg = kelvara_py.Registry()
    reg.register(
        {
            "name": "User",
            "collection": "users",
            "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]}},
            "computes": {"contact": {"fn": True, "depends": ["email"], "type": "string"}},
        }
    )
    reg.register(
        {
            "name": "Post",
            "collection": "posts",
            "read": ["creator", "editor"],
            "write": ["creator", "editor"],
            "fields": {"title": "string", "status": "string", "at": "number", "authorId": "string"},
        }
    )
    reg.register(
        {
            "name": "Journal",
            "collection": "journals",
            "read": ["reader"],
            "fields": {
                "title": "string",
                "note": {"type": "string", "read": ["creator"]},
                "authorId": "string",
            },
            "relations": {
                "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                "comments": {"model": "Comment", "foreignField": "postId"},
            },
        }
    )
    reg.register(
        {
            "name": "Comment",
            "collection": "comments",
            "fields": {"body": "string", "postId": "string", "authorId": "string"},
            "relations": {
                "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
            },
        }
    )
    reg.register({"name": "Vault", "collection": "vault", "read": ["admin"], "fields": {"code": "string"}})
    reg.set_fn("contact", lambda doc: doc.get("email"))
    engine = DocEngine(reg)
    engine.insert("users", USERS)
    engine.insert("posts", POSTS)
    engine.insert("journals", POSTS)
    engine.insert("comments", COMMENTS)
    engine.insert("vault", [{"_id": "v1", "code": "0000"}])
    return engine


def fetch(world, gql, params=None, ctx=None):
    """Plan, run and finalise a query; the items the caller receives."""
    plan = world.registry.plan_query(gql, params, ctx)
    items = world.run_plan(plan)
    items = world.registry.prepare_query(plan["postprocess"], items, ctx)["items"]
    return world.registry.strip_query(plan["postprocess"], items)["items"]


def ids(docs):
    return sorted(d["_id"] for d in docs)


# Host pipelines under a context that restricts rows.


@pytest.mark.parametrize(
    "pipeline, expected",
    [
        # The host's own filter stays in force beside the owner restriction.
        ([{"$match": {"status": "draft"}}], ["p1"]),
        ([{"$sort": {"at": -1}}, {"$match": {"status": "published"}}], ["p2"]),
        ([], ["p1", "p2"]),
    ],
)
def test_host_pipeline_keeps_its_filter_under_the_owner_restriction(world, pipeline, expected):
    docs = world.query("Post($pipeline: @p)", {"p": pipeline}, U1)
    assert ids(docs) == expected


def test_host_pipeline_cannot_group_rows_the_caller_may_not_read(world):
    # The group makes its output look like the caller's own row; a restriction
    # applied after the group would let every post into it.
    group = {"$group": {"_id": None, "createdBy": {"$first": {"$literal": "u1"}}, "titles": {"$push": "$title"}}}
    plan = world.registry.plan_query("Post($pipeline: @p)", {"p": [group]}, U1)
    assert plan["commands"][0]["pipeline"] == [{"$match": {"createdBy": "u1"}}, group]
    (row,) = world.run_plan(plan)
    assert sorted(row["titles"]) == ["A", "B"]


def test_callers_condition_keeps_its_place_in_a_host_pipeline(world):
    params = {"p": [{"$sort": {"at": 1}}, {"$match": {"title": "x"}}, {"$limit": 5}], "c": {"status": "draft"}}
    plan = world.registry.plan_query("Post($pipeline: @p, $condition: @c)", params, U1)
    assert plan["commands"][0]["pipeline"] == [
        {"$match": {"createdBy": "u1"}},
        {"$sort": {"at": 1}},
        {"$match": {"status": "draft"}},
        {"$limit": 5},
    ]
    assert ids(world.run_plan(plan)) == ["p1"]


def test_rbac_row_condition_leads_a_host_pipeline(world):
    world.registry.set_rbac(
        {"grants": [{"role": "editor", "model": "Post", "actions": ["read"], "condition": {"status": "published"}}]}
    )
    group = {"$group": {"_id": "$status", "n": {"$sum": 1}}}
    docs = world.query("Post($pipeline: @p)", {"p": [group]}, {"role": "editor"})
    assert docs == [{"_id": "published", "n": 2}]


FOREIGN = [
    ("$lookup", [{"$lookup": {"from": "vault", "localField": "x", "foreignField": "_id", "as": "v"}}]),
    ("$lookup", [{"$match": {}}, {"$facet": {"a": [{"$lookup": {"from": "vault", "pipeline": [], "as": "v"}}]}}]),
    ("$graphLookup", [{"$graphLookup": {"from": "vault", "startWith": "$x", "connectFromField": "a",
                                        "connectToField": "b", "as": "v"}}]),
    ("$unionWith", [{"$unionWith": {"coll": "vault"}}]),
    ("$out", [{"$out": "stolen"}]),
    ("$merge", [{"$merge": {"into": "vault"}}]),
]


@pytest.mark.parametrize("op, pipeline", FOREIGN)
@pytest.mark.parametrize("ctx", [U1, {"role": "editor"}, {"role": "editor", "userId": "u9"}])
def test_host_pipeline_may_not_reach_other_collections(world, op, pipeline, ctx):
    with pytest.raises(RuntimeError) as err:
        world.registry.plan_query("Post($pipeline: @p)", {"p": pipeline}, ctx)
    assert str(err.value).startswith("ERR_PERMISSION:") and op in str(err.value)


def test_system_calls_and_unrestricted_hosts_may_join_in_a_host_pipeline(world):
    lookup = {"$lookup": {"from": "vault", "localField": "status", "foreignField": "code", "as": "v"}}
    for ctx in (SYSTEM, None):
        plan = world.registry.plan_query("Post($pipeline: @p)", {"p": [lookup]}, ctx)
        assert plan["commands"][0]["pipeline"] == [lookup]


@pytest.mark.parametrize(
    "gql, pipeline",
    [
        ("User($pipeline: @p) { name, email }", []),
        ("User($pipeline: @p)", [{"$addFields": {"copy": "$email"}}]),
        ("User($pipeline: @p)", [{"$group": {"_id": None, "all": {"$push": "$email"}}}]),
    ],
)
def test_host_pipeline_does_not_see_fields_the_caller_may_not_read(world, gql, pipeline):
    member = {"userId": "u1", "role": "member"}
    plan = world.registry.plan_query(gql, {"p": pipeline}, member)
    assert plan["commands"][0]["pipeline"][0] == {"$project": {"email": 0}}
    assert "@" not in repr(world.run_plan(plan))
    admin = {"userId": "u1", "role": "admin"}
    assert "ann@x" in repr(world.query(gql, {"p": pipeline}, admin))


def test_host_pipeline_leaves_out_fields_judged_per_document(world):
    # A creator-only field cannot be judged document by document inside a
    # host pipeline: it is left out of every document, the caller's own too.
    docs = world.query("Journal($pipeline: @p) { title, note }", {"p": []}, {"userId": "u1", "role": "reader"})
    assert sorted(d["title"] for d in docs) == ["A", "B", "C", "D"]
    assert all("note" not in d for d in docs)
    docs = world.query("Journal($pipeline: @p) { title, note }", {"p": []}, None)
    assert sorted(d["note"] for d in docs) == ["n1", "n2", "n3", "n4"]


# "creator" speaks only for a user.


@pytest.mark.parametrize("ctx", [{}, {"role": "guest"}, {"userId": ""}, {"roles": ["x"], "userId": None}])
def test_context_without_user_id_reads_no_creator_only_rows(world, ctx):
    with pytest.raises(RuntimeError, match=f"^{NO_ACCESS}$"):
        world.query("Post { title }", None, ctx)
    assert world.registry.can_read("Post", ctx) is False
    assert world.registry.can_write("Post", ctx) is False


def test_user_reads_only_own_creator_only_rows(world):
    assert ids(fetch(world, "Post { title }", None, U1)) == ["p1", "p2"]


# Computes inside relation selections see only what the caller may read.


@pytest.mark.parametrize(
    "gql, path",
    [
        ("User { name, contact }", lambda d: d),
        ("Comment { body, author { name, contact } }", lambda d: d["author"]),
        ("Comment { body, author { contact } }", lambda d: d["author"]),
        ("Journal($condition: @c) { title, comments { author { contact } } }", lambda d: d["comments"][0]["author"]),
    ],
)
def test_compute_does_not_see_an_unreadable_dependency(world, gql, path):
    params = {"c": {"_id": "p1"}}
    for doc in fetch(world, gql, params, {"userId": "u1", "role": "reader"}):
        assert path(doc)["contact"] is None or path(doc)["contact"] == ""
    admin = fetch(world, gql, params, {"userId": "u1", "roles": ["reader", "admin"]})
    assert all("@" in path(doc)["contact"] for doc in admin)


def test_compute_without_projection_does_not_see_an_unreadable_field(world):
    # No declared field is selected, so whole documents are fetched; the
    # compute still runs without the e-mail.
    docs = fetch(world, "User { contact }", None, {"role": "member"})
    assert [d["contact"] for d in docs] == ["", ""]


# Creator-only fields are judged on each document.


def test_creator_only_field_is_kept_in_own_documents(world):
    reader = {"userId": "u1", "role": "reader"}
    docs = fetch(world, "Journal { title, note }", None, reader)
    assert sorted(docs, key=lambda d: d["_id"]) == [
        {"_id": "p1", "title": "A", "note": "n1"},
        {"_id": "p2", "title": "B", "note": "n2"},
        {"_id": "p3", "title": "C"},
        {"_id": "p4", "title": "D"},
    ]


def test_creator_only_field_inside_a_relation_is_kept_in_own_documents(world):
    reader = {"userId": "u2", "roles": ["reader"]}
    world.registry.register(
        {
            "name": "Remark",
            "collection": "remarks",
            "fields": {"body": "string", "postId": "string"},
            "relations": {"post": {"model": "Journal", "type": "one", "localField": "postId", "foreignField": "_id"}},
        }
    )
    world.insert("remarks", COMMENTS)
    docs = fetch(world, "Remark { body, post { title, note } }", None, reader)
    assert sorted(docs, key=lambda d: d["_id"]) == [
        {"_id": "c1", "body": "hi", "post": {"title": "A"}},
        {"_id": "c2", "body": "yo", "post": {"title": "D", "note": "n4"}},
    ]


def projection(reg, gql, ctx):
    (command,) = reg.plan_query(gql, None, ctx)["commands"]
    return command["pipeline"][-1]["$project"]


@pytest.mark.parametrize(
    "gql, ctx, expected",
    [
        ("Journal { title, note }", {"userId": "u1", "role": "reader"}, {"_id": 1, "createdBy": 1, "note": 1, "title": 1}),
        # A role that the rule names outright needs no document to decide.
        ("Journal { title, note }", {"userId": "u1", "roles": ["reader", "creator"]}, {"_id": 1, "note": 1, "title": 1}),
        ("Journal { title }", {"userId": "u1", "role": "reader"}, {"_id": 1, "title": 1}),
        ("Journal { title, note }", None, {"_id": 1, "note": 1, "title": 1}),
    ],
)
def test_created_by_is_fetched_only_when_a_creator_rule_is_judged(world, gql, ctx, expected):
    assert projection(world.registry, gql, ctx) == expected


def test_selected_created_by_stays(world):
    docs = fetch(world, "Journal($condition: @c) { note, createdBy }", {"c": {"_id": "p3"}}, {"userId": "u1", "role": "reader"})
    assert docs == [{"_id": "p3", "createdBy": "u2"}]
