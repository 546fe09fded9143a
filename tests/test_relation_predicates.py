"""Relation aggregate predicates: their syntax, the lookup stages planned
for them, the permission checks over what they touch, and removals whose
conditions hold them, run on the document database and the SQL engines."""

import pytest

import kelvara_py
from blog_fixture import DATA, MODELS
from blog_fixture import register as register_world
from doc_engine import DocEngine
from pipeline_worlds import as_text, pipeline_of
from write_host import WriteHost

NO_ACCESS = "ERR_PERMISSION:无访问权限"

USER = {
    "name": "User",
    "collection": "users",
    "fields": {"name": "string", "postIds": "array"},
    "relations": {
        "posts": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId"},
        "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "authorId"},
        "listed": {"model": "Post", "type": "many", "localField": "postIds", "foreignField": "_id"},
        "secrets": {"model": "Secret", "type": "many", "localField": "_id", "foreignField": "userId"},
        "private": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId",
                    "read": ["admin"]},
    },
}
POST = {
    "name": "Post",
    "collection": "posts",
    "fields": {"status": "string", "views": "number", "authorId": "string", "tags": "array",
               "meta": {"type": "object"}, "hidden": {"type": "number", "read": ["admin"]}},
    "relations": {
        "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "vault": {"model": "Secret", "type": "many", "localField": "_id", "foreignField": "userId"},
    },
}
COMMENT = {"name": "Comment", "collection": "comments", "read": ["staff", "creator"],
           "fields": {"postId": "string", "authorId": "string", "flagged": "bool", "createdBy": "string"}}
SECRET = {"name": "Secret", "collection": "secrets", "read": ["admin"], "fields": {"userId": "string"}}

STAFF = {"userId": "s1", "roles": ["staff"]}


@pytest.fixture
def world():
    reg = kelvara_py.Registry()
    for d in (USER, POST, COMMENT, SECRET):
        reg.register(d)
    return reg


def stages(reg, condition, ctx=None):
    return pipeline_of(reg, "User($condition: @c) { name }", {"c": condition}, ctx)


def test_count_predicate_plan(world):
    assert as_text(stages(world, {"posts": {"$count": {"$gte": 3}}})) == (
        '[{"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}}, '
        '"pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}, '
        '{"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gte": 3}}}]}}, '
        '{"$match": {"__rp0__posts.0": {"$exists": true}}}]')


def test_negated_main_form_with_a_nested_relation_path(world):
    cond = {"$not": {"posts": {"filter": {"status": "published", "comments.flagged": True},
                               "agg": {"total": {"$sum": "views"}, "unused": {"$max": "views"}},
                               "having": {"total": {"$gt": 100}}}}}
    assert as_text(stages(world, cond)) == (
        '[{"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}}, '
        '"pipeline": [{"$lookup": {"as": "__rn0__comments", "from": "comments", '
        '"let": {"nrel__id": {"$ifNull": ["$_id", null]}}, '
        '"pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$nrel__id"]}}}]}}, '
        '{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "published"}, '
        '{"__rn0__comments.flagged": true}]}}, {"$group": {"_id": "$authorId", "total": {"$sum": "$views"}}}, '
        '{"$match": {"total": {"$gt": 100}}}]}}, {"$match": {"__rp0__posts.0": {"$exists": false}}}]')


def test_bare_form_and_numbering_in_traversal_order(world):
    out = stages(world, {"posts": {"status": "hidden"}, "name": "x"})
    assert out[0]["$lookup"]["pipeline"][-1] == {"$match": {"n": {"$gt": 0}}}
    assert out[-1] == {"$match": {"__rp0__posts.0": {"$exists": True}, "name": "x"}}
    out = stages(world, {"$or": [{"posts": {"$exists": True}}], "comments": {"$exists": True}})
    assert [s["$lookup"]["as"] for s in out[:2]] == ["__rp0__posts", "__rp1__comments"]
    # "$not" around "$exists": false is a positive test.
    assert stages(world, {"$not": {"posts": {"$exists": False}}})[-1] == {
        "$match": {"__rp0__posts.0": {"$exists": True}}}


def test_counts_that_zero_satisfies_judge_parents_without_rows(world):
    # With no related row there is no group; the empty group stands in.
    sub = stages(world, {"posts": {"$count": {"$lt": 2}}})[0]["$lookup"]["pipeline"]
    assert [next(iter(s)) for s in sub] == ["$match", "$group", "$facet", "$replaceRoot", "$match"]
    assert sub[3]["$replaceRoot"]["newRoot"]["$ifNull"][1] == {"_id": None, "n": 0}
    sub = stages(world, {"posts": {"$count": {"$gt": 0}}})[0]["$lookup"]["pipeline"]
    assert [next(iter(s)) for s in sub] == ["$match", "$group", "$match"]


@pytest.mark.parametrize(
    "cond, last",
    [
        # A predicate at any depth of the logical groups is planned ...
        ({"$and": [{"$or": [{"name": "a"}, {"posts": {"$exists": True}}]}]},
         {"$match": {"$and": [{"$or": [{"name": "a"}, {"__rp0__posts.0": {"$exists": True}}]}]}}),
        # ... and a condition that names no relation stays as written.
        ({"name": {"$in": ["a"]}, "$nor": [{"postIds": 1}, {"$and": [{"name": "b"}]}]},
         {"$match": {"name": {"$in": ["a"]}, "$nor": [{"postIds": 1}, {"$and": [{"name": "b"}]}]}}),
    ],
)
def test_predicates_are_found_at_any_depth(world, cond, last):
    out = stages(world, cond)
    assert out[-1] == last
    assert len(out) == (2 if "__rp0__posts.0" in as_text(last) else 1)


P = "posts"
SHORT = '关系聚合谓词 "posts" 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）'


@pytest.mark.parametrize(
    "cond, message",
    [
        ({P: {}}, SHORT),
        ({P: {"$count": {"$gt": 1}, "$exists": True}}, SHORT),
        ({P: 1}, '关系聚合谓词 "posts" 必须是对象（主形式 filter/agg/having 或简写形式）'),
        ({P: {"$sum": {"$gt": 5}}}, '关系聚合谓词 "posts" 的 $sum 必须带 $of 字段'),
        ({P: {"$count": {"$gt": 1, "$lt": 5}}}, '关系聚合谓词 "posts" 的 $count 仅允许一个比较算子（多谓词请用主形式 having）'),
        ({P: {"$count": {"$of": 1, "$gt": 1}}}, '关系聚合谓词 "posts" 的 $of 必须是字段名'),
        ({P: {"$count": {"$gt": 1, "$x": 1}}}, '关系聚合谓词 "posts" 的 $count 不支持的键 "$x"（仅 $of ＋ 一个比较算子）'),
        ({P: {"$count": {"$of": "views"}}}, '关系聚合谓词 "posts" 的 $count 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）'),
        ({P: {"$exists": 1}}, '关系聚合谓词 "posts" 的 $exists 必须是布尔'),
        ({P: {"$x": 1, "$exists": True}}, '关系聚合谓词 "posts" 简写形式不支持的键 "$x"（仅 $filter ＋ 恰好一个聚合谓词）'),
        ({P: {"comments.flagged": True}}, '关系聚合谓词 "posts" 的条件对象不能为空'),
        ({P: {"filter": {}, "x": 1}}, '关系聚合谓词 "posts" 主形式仅支持 filter/agg/having，收到 "x"'),
        ({P: {"agg": {}}}, '关系聚合谓词 "posts" 主形式必须提供 having'),
        ({P: {"having": 1}}, '关系聚合谓词 "posts" 的 having 必须是条件对象'),
        ({P: {"having": {"n": 1}}}, '关系聚合谓词 "posts" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）'),
        ({P: {"having": {"$or": [{}]}, "agg": {"n": {"$count": "*"}}}}, '关系聚合谓词 "posts" 的 having 未引用任何 agg 别名'),
        ({P: {"having": {"n": 1}, "agg": {"n": {"$push": "views"}}}},
         '关系聚合谓词 "posts" 的 agg 非法: $group.agg "n" 的算子 $push 不在白名单（$count/$sum/$avg/$min/$max）'),
        ({P: {"having": {"m": 1}, "agg": {"n": {"$count": "*"}}}},
         '关系聚合谓词 "posts" 的 having 非法: $having 引用了未声明的字段 "m"（仅可引用 by 键 / agg 别名）'),
        ({P: {"filter": {"$or": [{"comments.flagged": True}]}, "agg": {"n": {"$count": "*"}}, "having": {"n": 1}}},
         '关系聚合谓词 "posts" 字段 "comments.flagged" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）'),
        ({P: {"comments": 1}}, '关系聚合谓词 "posts" 字段 "comments" 是关系引用（须写成 关系名.字段 形式，如 "comments.<字段>"）'),
        ({P: {"author.posts.x": 1}}, '关系聚合谓词 "posts" 字段 "author.posts.x" 是三级关系路径（本轮仅支持一层嵌套关系下钻）'),
        ({P: {"nope": 1}}, '关系聚合谓词 "posts" 引用了 schema 外字段 "nope"'),
        ({P: {"tags.0": 1}}, '关系聚合谓词 "posts" 字段 "tags.0" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）'),
        ({P: {"$sum": {"$of": "comments", "$gt": 1}}}, '关系聚合谓词 "posts" 引用了关系字段 "comments"（仅支持一级关系的标量字段；二级路径首批不支持）'),
        ({P: {"$sum": {"$of": "meta", "$gt": 1}}}, '关系聚合谓词 "posts" 字段 "meta" 是对象字段（U2/D2：仅支持标量域）'),
        ({P: {"$filter": {"$x": 1}, "$exists": True}}, '关系聚合谓词 "posts" 的 filter 不支持操作符 "$x"（仅字段条件）'),
        ({"posts.status": "x"}, '二级关系路径 "posts.status" 首批不支持（关系聚合谓词仅支持一级关系）'),
        ({"$not": {"name": "x"}}, '$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 "name"'),
        ({"$or": [{"$not": {"name": 1}}]}, '$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 "name"'),
        ({"$nor": {"posts": {"$exists": True}}}, "$nor 需要数组"),
        ({"$and": [{"name": "a"}, {"posts.x": None}]}, '二级关系路径 "posts.x" 首批不支持（关系聚合谓词仅支持一级关系）'),
        ({"$not": {"posts": {"$exists": True}, "comments": {"$exists": True}}}, "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"),
    ],
)
def test_predicate_errors(world, cond, message):
    with pytest.raises(RuntimeError) as e:
        stages(world, cond)
    assert str(e.value) == message


def test_text2query_refuses_nested_paths_and_structured_fields(world):
    conds = [{P: {"comments.flagged": True, "status": "x"}}, {P: {"tags": "a"}}, {P: {"meta": {}}}]
    for c in conds:
        stages(world, c)
    world.set_profile("text2query")
    for c in conds:
        with pytest.raises(RuntimeError, match="^ERR_TEXT2QUERY:text2query 档功能收缩 "):
            stages(world, c)


def test_pass_through_keeps_predicates_and_counts_refuse_them(world):
    out = pipeline_of(world, "User($pipeline: @p, $condition: @c) { name }",
                      {"p": [], "c": {"posts": {"$exists": True}}})
    assert out == [{"$match": {"posts": {"$exists": True}}}]
    with pytest.raises(RuntimeError, match="^query_with_count 暂不支持关系聚合谓词条件"):
        world.plan_query_with_count("User($condition: @c) { name }", {"c": {"posts": {"$exists": True}}, "page": 0})


def test_relation_selections_refuse_predicates_in_their_own_condition(world):
    with pytest.raises(RuntimeError) as e:
        pipeline_of(world, "Post { author($condition: @c) { name } }", {"c": {"posts": {"$exists": True}}})
    assert str(e.value) == "关系 author 的 $condition 不支持关系聚合谓词（关系聚合谓词仅可用于根查询的 $condition）"


# A caller tries to learn about rows they may not read through a predicate.

@pytest.mark.parametrize(
    "cond",
    [
        {"private": {"$exists": True}},
        {"secrets": {"$exists": False}},
        {"posts": {"$sum": {"$of": "hidden", "$gt": 0}}},
        {"posts": {"hidden": 1}},
    ],
    ids=["unreadable relation", "unreadable model", "unreadable aggregated field", "unreadable filter field"],
)
def test_predicates_never_reveal_unreadable_rows(world, cond):
    with pytest.raises(RuntimeError) as e:
        stages(world, cond, STAFF)
    assert str(e.value) == NO_ACCESS


def test_nested_model_read_rule_and_row_conditions_apply(world):
    with pytest.raises(RuntimeError) as e:
        stages(world, {"posts": {"vault.userId": "x", "status": "x"}}, STAFF)
    assert str(e.value) == NO_ACCESS
    member = {"userId": "m1", "roles": ["creator"]}
    nested = stages(world, {"posts": {"comments.flagged": True, "status": "x"}}, member)[0]["$lookup"]["pipeline"][0]["$lookup"]
    assert nested["pipeline"][0]["$match"]["$and"][1] == {"createdBy": "m1"}


def test_array_local_field_counts_per_parent(world):
    engine = DocEngine(world)
    engine.insert("users", [{"_id": "u1", "name": "a", "postIds": ["p1", "p2"]},
                            {"_id": "u2", "name": "b", "postIds": ["p3"]}])
    engine.insert("posts", [{"_id": p, "status": "x"} for p in ("p1", "p2", "p3")])
    got = engine.query("User($condition: @c) { name }", {"c": {"listed": {"$count": {"$gte": 2}}}})
    assert [d["_id"] for d in got] == ["u1"]


# Removals by a relation predicate, on every engine.

def _blog_runner(engine_name, request):
    reg = register_world(kelvara_py.Registry())
    if engine_name == "doc":
        engine = DocEngine(reg)
        for collection, docs in DATA.items():
            engine.insert(collection, docs)
        return reg, engine.run_command
    import sql_engines
    from test_write_execution import create_table, sql_runner

    if engine_name == "sqlite":
        engine = sql_engines.SqliteEngine()
        request.addfinalizer(engine.conn.close)
    elif engine_name == "postgres":
        engine = sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
    else:
        engine = sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))
    for defn in MODELS:
        engine.create(defn, DATA[defn["collection"]])
    user = MODELS[0]
    create_table(engine, {"name": "UserDeleted", "collection": "users_deleted",
                          "fields": {**user["fields"], "deletedAt": "number"}})
    return reg, sql_runner(reg, engine)


@pytest.mark.parametrize("engine", ["doc", "sqlite", "postgres", "mysql"])
@pytest.mark.parametrize(
    "condition, removed",
    [
        ({"posts": {"$exists": False}}, ["u4"]),
        # Inside a logical group the predicate is planned too, never matched as a field.
        ({"$or": [{"posts": {"$count": {"$gte": 3}}}, {"name": "Cy"}]}, ["u1", "u3"]),
        ({"$and": [{"posts": {"$count": {"$lt": 2}}}, {"age": {"$gte": 30}}]}, ["u3"]),
        ({"$nor": [{"posts": {"$exists": True}}]}, ["u4"]),
    ],
)
def test_removal_by_relation_predicate(request, engine, condition, removed):
    reg, run = _blog_runner(engine, request)
    host = WriteHost(reg, run)
    host.remove("User", condition)
    left = {d["_id"] for d in host.all("User", ["_id", "name"])}
    assert sorted({"u1", "u2", "u3", "u4"} - left) == removed
    # What is archived is exactly what is removed.
    assert [d["_id"] for d in host.all("UserDeleted", ["_id", "name"])] == removed


def test_removal_plans_collect_ids_first():
    reg = register_world(kelvara_py.Registry())
    plan = reg.plan_remove("User", {"$or": [{"posts": {"$exists": False}}]})
    delete = plan["deleteCommand"]
    assert delete["filter"] == {"_id": {"$in": "__REL_PRED_IDS__"}}
    assert delete["preCommand"]["kind"] == "aggregate"
    assert delete["preCommand"]["pipeline"][-1] == {"$project": {"_id": 1}}
    assert plan["findCommand"]["filter"] == delete["filter"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.plan_remove("User", {"posts.status": {"$exists": False}}),
         '二级关系路径 "posts.status" 首批不支持（关系聚合谓词仅支持一级关系）'),
        (lambda r: r.plan_remove("User", {"$or": [{"posts.status": "x"}]}),
         '二级关系路径 "posts.status" 首批不支持（关系聚合谓词仅支持一级关系）'),
        (lambda r: r.plan_update("User", {"$and": [{"posts": {"$exists": True}}]}, {"name": "x"}),
         "单文档写入（update / upsert）不支持关系聚合谓词条件：匹配多个文档时会改写任意一个；请改用 updateMany 或先查询出目标 _id"),
        (lambda r: r.plan_upsert("User", {"posts": {"$exists": False}}, {"name": "x"}, None, 1, ""),
         "单文档写入（update / upsert）不支持关系聚合谓词条件：匹配多个文档时会改写任意一个；请改用 updateMany 或先查询出目标 _id"),
    ],
)
def test_writes_refuse_what_they_cannot_plan(call, message):
    reg = register_world(kelvara_py.Registry())
    with pytest.raises(RuntimeError) as e:
        call(reg)
    assert str(e.value) == message


@pytest.mark.parametrize("engine", ["doc", "sqlite", "postgres", "mysql"])
def test_batch_update_by_relation_predicate(request, engine):
    reg, run = _blog_runner(engine, request)
    command = reg.plan_update_many("User", {"$or": [{"posts": {"$count": {"$lt": 2}}}]}, {"nick": "few"}, 1)["command"]
    assert command["filter"] == {"_id": {"$in": "__REL_PRED_IDS__"}}
    ids = [d["_id"] for d in run(command.pop("preCommand"))]
    from write_host import substitute_ids

    run(substitute_ids(command, ids))
    users = WriteHost(reg, run).all("User", ["_id", "nick"])
    assert sorted(d["_id"] for d in users if d.get("nick") == "few") == ["u3", "u4"]
