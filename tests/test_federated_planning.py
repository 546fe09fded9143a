"""plan_federated: fetch units per source-and-namespace island, join edges, degradations."""

import pytest

DS = {"sources": {"pg": "postgres", "lite": "sqlite"}}


@pytest.fixture
def fed(reg):
    """Users on the document database; their org in another namespace of it;
    posts on PostgreSQL (archives in another schema of the same server);
    comments on SQLite."""
    reg.register({
        "name": "User", "collection": "users",
        "fields": {"name": "string", "orgId": "string", "secretOrg": {"type": "string", "read": ["admin"]}},
        "relations": {
            "posts": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId"},
            "org": {"model": "Org", "type": "one", "localField": "orgId", "foreignField": "_id"},
            "hiddenOrg": {"model": "Org", "type": "one", "localField": "secretOrg", "foreignField": "_id"},
            "mates": {"model": "User", "type": "many", "localField": "orgId", "foreignField": "orgId"},
            "odd": {"model": "Org", "type": "several", "localField": "orgId", "foreignField": "_id"},
        },
        "computes": {"postCount": {"agg": {"$count": "posts"}}},
    })
    reg.register({
        "name": "Post", "collection": "posts", "datasource": "pg",
        "fields": {"title": "string", "authorId": {"type": "string", "read": ["admin"]}, "n": "number"},
        "relations": {
            "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
            "archive": {"model": "OldPost", "type": "many", "localField": "_id", "foreignField": "postId"},
        },
    })
    reg.register({"name": "OldPost", "collection": "old_posts", "datasource": "pg", "namespace": "archive",
                  "fields": {"postId": "string"}})
    reg.register({"name": "Comment", "collection": "comments", "datasource": "lite",
                  "fields": {"body": "string", "postId": "string"}})
    reg.register({"name": "Org", "collection": "orgs", "namespace": "other", "fields": {"label": "string"}})
    return reg


def units(plan):
    return [(s["key"], s["source"], s["namespace"], s["commands"][0]["collection"]) for s in plan["sources"]]


def edges(plan):
    return [(e["rel"], e["parent"], e["key"], e["local"], e["foreign"], e["cardinality"], e["path"])
            for e in plan["join"]["edges"]]


def test_one_island_is_one_unit(fed):
    plan = fed.plan_federated("User { name, mates { name } }", None, None, DS)
    assert units(plan) == [("0", "default", None, "users")]
    assert plan["join"] == {"type": "hash", "edges": []} and plan["degraded"] == []
    assert plan["kind"] == "federated" and plan["root"] == "User" and plan["maxRowsPerSource"] == 100000
    # the unit is the plain query plan's commands
    single = fed.plan_query("User { name, mates { name } }")
    assert plan["sources"][0]["commands"] == single["commands"] and plan["postprocess"] == single["postprocess"]


def test_cuts_across_sources_and_document_namespaces(fed):
    plan = fed.plan_federated(
        "User { name, org { label }, posts { title, archive { postId }, comments { body } } }", None, None, DS)
    # nested cuts are created before the relation that encloses them; one SQL
    # server joins across its schemas, so archive stays with posts
    assert units(plan) == [
        ("0", "default", None, "users"),
        ("1", "default", "other", "orgs"),
        ("2", "lite", None, "comments"),
        ("3", "pg", None, "posts"),
    ]
    assert edges(plan) == [
        ("org", "0", "1", "orgId", "_id", "one", []),
        ("posts", "0", "3", "_id", "authorId", "many", []),
        ("comments", "0", "2", "_id", "postId", "many", ["posts"]),
    ]
    root, org, comments, posts = (s["commands"][0] for s in plan["sources"])
    # the root fetches the local field of its cut relation although it was not selected
    assert root["pipeline"] == [{"$project": {"_id": 1, "name": 1, "orgId": 1}}]
    assert comments["pipeline"] == [{"$project": {"_id": 1, "body": 1, "postId": 1}}]
    assert posts["pipeline"][0]["$lookup"]["from"] == "old_posts"
    assert plan["postprocess"]["ast"]["relations"] == {}


def test_child_paging_and_relation_sorts_are_reported(fed):
    gql = "User($sort: @s) { name, posts($limit: @n, $sort: @ps) { title } }"
    plan = fed.plan_federated(gql, {"n": 5, "ps": None, "s": {"posts.title": 1, "name": 1}}, None, DS)
    assert [(d["code"], d["message"], d["layer"]) for d in plan["degraded"]] == [
        ("crossSourceChildPaging", "跨源关系 User.posts 的 $limit 无法按父下推", "federation"),
        ("crossSourceSort", "跨源排序无法下推: posts.title", "federation"),
    ]
    # the unit orders and pages all of its rows at once
    assert {"$limit": 5} in plan["sources"][1]["commands"][0]["pipeline"]
    assert fed.plan_federated(gql, {}, None, DS)["degraded"] == []


def test_text2query_caps_rows_per_source_and_forces_the_limit_on_the_root_only(fed):
    fed.set_profile("text2query")
    ctx = {"userId": "u1", "roles": ["admin"]}
    plan = fed.plan_federated("User { name, posts { title } }", None, ctx, DS)
    assert plan["maxRowsPerSource"] == 10000
    root, posts = (s["commands"][0]["pipeline"] for s in plan["sources"])
    assert {"$limit": 1000} in root
    # every parent's posts come from this one unit: a forced limit would cut
    # them across all parents
    assert not any("$limit" in stage for stage in posts)
    # a limit the caller gives is still held to the profile's cap
    plan = fed.plan_federated("User { name, posts($limit: @n) { title } }", {"n": 5000}, ctx, DS)
    assert {"$limit": 1000} in plan["sources"][1]["commands"][0]["pipeline"]
    with pytest.raises(RuntimeError, match="^ERR_TEXT2QUERY:text2query 档必须携带用户上下文$"):
        fed.plan_federated("User { name }", None, None, DS)


def test_unreadable_join_fields_are_fetched_for_the_join_and_stripped(fed):
    ctx = {"userId": "u1", "roles": ["user"]}
    plan = fed.plan_federated("User { name, hiddenOrg { label }, posts { title } }", None, ctx, DS)
    root, org, posts = (s["commands"][0] for s in plan["sources"])
    assert root["pipeline"][-1]["$project"]["secretOrg"] == 1
    assert posts["pipeline"][-1]["$project"]["authorId"] == 1
    strips = {e["rel"]: e.get("strip") for e in plan["join"]["edges"]}
    assert strips == {"hiddenOrg": ["local"], "posts": ["foreign"]}
    users = [{"_id": "u1", "name": "a", "secretOrg": "o1"}]
    merged = fed.merge_federated(plan, [users, [{"_id": "o1", "label": "L"}], [{"_id": "p", "title": "t", "authorId": "u1"}]])
    assert merged == [{"_id": "u1", "name": "a", "hiddenOrg": {"_id": "o1", "label": "L"}, "posts": [{"_id": "p", "title": "t"}]}]
    # an admin who selects them keeps them; one who does not gets the
    # answer a single source gives, without them
    admin = {"userId": "a", "roles": ["admin"]}
    plan = fed.plan_federated("User { name, secretOrg, posts { title, authorId } }", None, admin, DS)
    assert "strip" not in plan["join"]["edges"][0]
    plan = fed.plan_federated("User { name, hiddenOrg { label }, posts { title } }", None, admin, DS)
    assert {e["rel"]: e.get("strip") for e in plan["join"]["edges"]} == strips


@pytest.mark.parametrize(
    "gql, params, message",
    [
        ("User { name, odd { label } }", None, '跨源关系 User.odd 的 cardinality 非法（须为 one/many，实际 "several"）'),
        ("User($pipeline: @p) { name, posts { title } }", {"p": []}, "联邦查询不支持用户 $pipeline（无法跨源下推）"),
        ("User { name, postCount, posts { title } }", None,
         "跨源关系 User.posts 上的聚合计算字段 postCount 无法在取数单元内计算（拒绝静默查错数据源）"),
        ("User($condition: @c) { name, posts { title } }", {"c": {"posts": {"$count": {"$gt": 1}}}},
         "跨源关系 User.posts 上的关系谓词无法在取数单元内求值（拒绝静默查错数据源）"),
        ("User { name }", None, "数据源 pg 的 kind 必须是字符串"),
    ],
)
def test_refusals(fed, gql, params, message):
    ds = {"sources": {"pg": 1}} if "kind" in message else DS
    with pytest.raises(RuntimeError) as e:
        fed.plan_federated(gql, params, None, ds)
    assert str(e.value) == message


def test_every_unit_checks_the_callers_access(fed):
    fed.register({"name": "Vault", "collection": "vault", "datasource": "lite", "read": ["admin"],
                  "fields": {"userId": "string"}})
    fed.register({"name": "Owner", "collection": "owners",
                  "relations": {"vault": {"model": "Vault", "type": "many", "localField": "_id", "foreignField": "userId"}}})
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        fed.plan_federated("Owner { vault { userId } }", None, {"userId": "u", "roles": ["user"]}, DS)
