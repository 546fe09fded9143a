"""Aggregate commands translated to SQL: whole statements, the stage scan's
refusals, the diagnostics for sort keys that stay in the host, and the
hand-off points that are not translated yet.

What the statements return on real engines is tested in
test_sql_differential.py; here the text and the bound values are the point.
"""

import pytest

def agg(pipeline, collection="posts"):
    return {"kind": "aggregate", "collection": collection, "source": "default", "namespace": None,
            "pipeline": pipeline}


def join_stage(as_, pipeline=(), from_=None):
    return {"$lookup": {"as": as_, "from": from_ or as_, "let": {"rel__id": {"$ifNull": ["$_id", None]}},
                        "pipeline": list(pipeline)}}


CORRELATE = {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}


def stmt_of(reg, backend, pipeline, collection="posts"):
    out = reg.dialect_translate(backend, agg(pipeline, collection))
    (stmt,) = out["stmts"]
    return stmt, out


def test_root_filter_sort_and_page_bind_in_text_order(blog):
    stmt, out = stmt_of(blog, "postgres", [{"$match": {"status": "a"}}, {"$sort": {"b": 1, "a": -1}},
                                           {"$skip": 10}, {"$limit": 5}])
    assert stmt["text"].endswith(' FROM "posts" t WHERE t."status" = $1 '
                                 'ORDER BY t."b" ASC NULLS FIRST, t."a" DESC NULLS LAST LIMIT $2 OFFSET $3')
    assert stmt["params"] == ["a", 5, 10]
    assert (out["warnings"], out["unsupported"]) == ([], [])


def test_windowed_join_selects_child_ids_json_fields_and_markers(blog):
    sub = [{"$match": {"$and": [CORRELATE, {"status": "x"}]}}, {"$limit": 3}]
    stmt, _ = stmt_of(blog, "sqlite", [{"$project": {"_id": 1, "name": 1, "posts": 1}}, join_stage("posts", sub)],
                      "users")
    fields = ["_id", "amount", "authorId", "createdAt", "meta", "status", "tagIds", "title", "updatedAt"]
    cols = ", ".join(f'r0."{f}" AS "posts_0_{f}"' for f in fields)
    # The window names the columns it passes on; with no root condition it
    # ranks every child.
    inner = ", ".join(f'c."{f}"' for f in fields)
    # A marker is read only where a selected value is NULL.
    tests = " OR ".join(f'r0."{f}" IS NULL' for f in fields if f != "_id")
    assert stmt["text"] == (
        f'SELECT t."_id", t."name", {cols}, CASE WHEN {tests} THEN r0.__present END AS "posts_0___present", '
        'CASE WHEN t."name" IS NULL THEN t.__present END AS __present '
        f'FROM "users" t LEFT JOIN (SELECT * FROM (SELECT {inner}, c.__present, ROW_NUMBER() OVER (PARTITION BY '
        'c."authorId" ORDER BY c."_id" ASC) AS "__rn" FROM "posts" c WHERE c."status" = ?) w WHERE w."__rn" <= 3) r0 '
        'ON r0."authorId" = t."_id" ORDER BY t."_id" ASC, r0."__rn" ASC')
    assert stmt["params"] == ["x"]
    by_alias = {c["alias"]: c for c in stmt["rowShape"]["columns"]}
    assert by_alias["posts_0_meta"]["json"] and by_alias["posts_0_tagIds"]["json"]
    marker = by_alias["posts_0___present"]
    assert (marker["marker"], marker["path"], marker["isArray"], marker["ones"]) == (
        True, ["posts", "__present"], True, [False])


def test_join_columns_follow_the_lookups_projection(blog):
    sub = [{"$match": CORRELATE}, {"$project": {"_id": 1, "meta.lang": 1, "title": 1, "comments": 1}}]
    stmt, _ = stmt_of(blog, "sqlite", [join_stage("posts", sub)], "users")
    joined = [c["alias"] for c in stmt["rowShape"]["columns"] if c["isArray"]]
    assert joined == ["posts_0__id", "posts_0_meta", "posts_0_title", "posts_0___present"]


@pytest.mark.parametrize("backend, sub, bounds, order", [
    ("mysql", [{"$limit": 3}], "w.`__rn` <= 3", "c.`_id` ASC"),
    ("mysql", [{"$sort": {"createdAt": -1}}, {"$skip": 2}, {"$limit": 3}], "w.`__rn` > 2 AND w.`__rn` <= 5",
     "c.`createdAt` DESC, c.`_id` ASC"),
    ("postgres", [{"$sort": {"title": 1}}, {"$skip": 4}], 'w."__rn" > 4',
     'c."title" ASC NULLS FIRST, c."_id" ASC'),
])
def test_window_bounds_are_literals_never_bound(blog, backend, sub, bounds, order):
    stmt, _ = stmt_of(blog, backend, [join_stage("posts", [{"$match": CORRELATE}, *sub])], "users")
    assert f"ORDER BY {order}) AS " in stmt["text"]
    assert f") w WHERE {bounds})" in stmt["text"]
    assert stmt["params"] == []


SHOPS = [
    {"name": "Shop", "collection": "shops", "fields": {"name": "string", "ownerId": "string"},
     "relations": {"owner": {"model": "Person", "type": "one", "localField": "ownerId", "foreignField": "_id"},
                   "items": {"model": "Item", "foreignField": "shopId"}},
     "computes": {"itemCount": {"agg": {"$count": "items"}}}},
    {"name": "Person", "collection": "people", "fields": {"name": "string"}},
    {"name": "Item", "collection": "items", "fields": {"shopId": "string", "title": "string"}},
]


def test_one_counter_numbers_joins_computes_where_and_page(reg):
    for defn in SHOPS:
        reg.register(defn)
    pipeline = [
        {"$match": {"name": "n"}},
        join_stage("owner", [{"$match": {"$and": [CORRELATE, {"name": "j"}]}}], from_="people"),
        {"$lookup": {"as": "_itemCount", "from": "items", "let": {"aggv": {"$ifNull": ["$_id", None]}},
                     "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$shopId", "$$aggv"]}},
                                                       {"title": "c"}]}}]}},
        {"$addFields": {"itemCount": {"$size": {"$ifNull": ["$_itemCount", []]}}}},
        {"$skip": 1},
    ]
    stmt, _ = stmt_of(reg, "postgres", pipeline, "shops")
    text = stmt["text"]
    # The computed aggregate groups only the items of the shops that pass the
    # root condition, which is bound again where it is written.
    assert stmt["params"] == ["j", "n", "c", "n", 1]
    assert text.endswith(
        ' FROM "shops" t LEFT JOIN "people" r0 ON r0."_id" = t."ownerId" AND r0."name" = $1 '
        'LEFT JOIN (SELECT c."shopId" AS "fk", COUNT(*) AS "v" FROM "items" c WHERE c."shopId" IN '
        '(SELECT t."_id" FROM "shops" t WHERE t."name" = $2) AND c."title" = $3 '
        'GROUP BY c."shopId") a0 ON a0."fk" = t."_id" WHERE t."name" = $4 ORDER BY t."_id" ASC, r0."_id" ASC '
        'OFFSET $5')
    assert 'COALESCE(a0."v", 0) AS "itemCount"' in text


def test_window_ranks_only_children_of_parents_that_pass_the_root_condition(blog):
    sub = [{"$match": {"$and": [CORRELATE, {"status": "x"}]}}, {"$limit": 3}, {"$project": {"title": 1}}]
    stmt, _ = stmt_of(blog, "sqlite", [{"$match": {"name": "n"}}, {"$project": {"_id": 1, "name": 1, "posts": 1}},
                                       join_stage("posts", sub)], "users")
    assert stmt["text"] == (
        'SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."title" AS "posts_0_title", '
        'CASE WHEN r0."title" IS NULL THEN r0.__present END AS "posts_0___present", '
        'CASE WHEN t."name" IS NULL THEN t.__present END AS __present FROM "users" t '
        'LEFT JOIN (SELECT * FROM '
        '(SELECT c."_id", c."title", c."authorId", c.__present, ROW_NUMBER() OVER (PARTITION BY c."authorId" '
        'ORDER BY c."_id" ASC) AS "__rn" FROM "posts" c WHERE c."authorId" IN (SELECT t."_id" FROM "users" t '
        'WHERE t."name" = ?) AND c."status" = ?) w WHERE w."__rn" <= 3) r0 ON r0."authorId" = t."_id" '
        'WHERE t."name" = ? ORDER BY t."_id" ASC, r0."__rn" ASC')
    assert stmt["params"] == ["n", "x", "n"]


@pytest.mark.parametrize("backend, suffix, params", [
    ("sqlite", " LIMIT -1 OFFSET ?", [7]),
    ("mysql", " LIMIT 18446744073709551615 OFFSET ?", [7]),
    ("postgres", " OFFSET $1", [7]),
])
def test_skip_without_limit(blog, backend, suffix, params):
    stmt, _ = stmt_of(blog, backend, [{"$skip": 7}])
    assert stmt["text"].endswith("THEN t.__present END AS __present FROM " + ('`posts`' if backend == "mysql" else '"posts"')
                                 + " t" + suffix)
    assert stmt["params"] == params


@pytest.mark.parametrize("stage, message", [
    ({"$facet": {"a": []}}, "SQL 后端暂不支持的聚合阶段 $facet"),
    ({"$replaceRoot": {"newRoot": "$a"}}, "SQL 后端暂不支持的聚合阶段 $replaceRoot"),
    ({"$out": "x"}, "SQL 后端暂不支持的聚合阶段 $out：拒绝静默忽略后返回未聚合的原始行"),
    ({}, "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"),
    ({"$unwind": {"path": "$comments"}}, "SQL 后端不支持的 $unwind 路径 $comments（非 one 关系 $lookup 产物）"),
    ({"$unwind": "$author"}, "SQL 后端不支持的 $unwind 路径 （非 one 关系 $lookup 产物）"),
    ({"$addFields": {"x": 1}}, "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"),
    ({"$addFields": {}}, "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"),
    # Groups and relation predicates outside the forms their planners write.
    ({"$group": {"_id": 5}}, "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 5"),
    ({"$group": {"_id": "$status", "n": {"$sum": 2}}}, "SQL 后端无法翻译 $group 的 $sum 累积器 2"),
    ({"$group": {"_id": "$status", "n": {"$push": "$x"}}}, "SQL 后端不支持的 $group 累积器 $push"),
    ({"$lookup": {"as": "__rp0", "from": "comments", "pipeline": []}}, '关系聚合谓词 $lookup.as "__rp0" 形态非法'),
    ({"$lookup": {"as": "__rp0__comments", "from": "comments", "pipeline": []}}, "关系聚合谓词 $lookup 子 pipeline 缺少 $group"),
])
def test_stages_sql_cannot_express_are_refused(blog, stage, message):
    with pytest.raises(RuntimeError) as err:
        blog.dialect_translate("sqlite", agg([stage]))
    assert str(err.value).startswith(message)


def test_unwind_of_a_to_one_join_is_accepted(blog):
    stmt, _ = stmt_of(blog, "sqlite", [join_stage("author", [{"$match": {"$expr": {"$eq": ["$_id", "$$x"]}}}]),
                                       {"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": True}}])
    assert 'LEFT JOIN "users" r0 ON r0."_id" = t."authorId"' in stmt["text"]
    assert {c["alias"]: c["one"] for c in stmt["rowShape"]["columns"]}["author_0_name"] is True


@pytest.mark.parametrize("sort, field", [
    ({"meta": 1}, "meta"),          # a JSON column
    ({"comments": -1}, "comments"),  # a relation
    ({"ghost.x": 1}, "ghost.x"),    # no join of that name
])
def test_sort_keys_left_to_the_host_are_reported_twice(blog, sort, field):
    stmt, out = stmt_of(blog, "sqlite", [{"$sort": sort}])
    assert " ORDER BY " not in stmt["text"]
    assert out["warnings"] == [f"$sort 字段 {field} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"]
    assert out["unsupported"] == [{"code": "sortField", "field": field,
                                   "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}]


def test_sort_by_a_joined_field_and_a_json_path(blog):
    stmt, _ = stmt_of(blog, "mysql", [join_stage("author"), {"$sort": {"author.name": -1, "meta.lang": 1}}])
    assert stmt["text"].endswith(
        "ORDER BY r0.`name` DESC, JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.lang')) ASC, t.`_id` ASC, r0.`_id` ASC")


@pytest.mark.parametrize("direction, aggregate", [(1, "MIN"), (-1, "MAX")])
def test_sort_through_a_to_many_join_orders_by_the_children_extreme(blog, direction, aggregate):
    stmt, _ = stmt_of(blog, "postgres", [join_stage("posts"), {"$sort": {"posts.title": direction}}], "users")
    order = "ASC NULLS FIRST" if direction == 1 else "DESC NULLS LAST"
    assert stmt["text"].endswith(
        f' ORDER BY {aggregate}(r0."title") OVER (PARTITION BY t."_id") {order}, t."_id" ASC, r0."_id" ASC')


def test_unmatched_lookup_is_skipped_with_a_warning(blog):
    stmt, out = stmt_of(blog, "sqlite", [join_stage("ghosts", from_="nowhere")])
    assert " JOIN " not in stmt["text"]
    assert out["warnings"] == ["$lookup 关系 ghosts 无法匹配 schema，跳过 JOIN"]


@pytest.mark.parametrize("pipeline, message", [
    # Paging joined rows instead of documents would cut a document's children.
    ([join_stage("comments"), {"$limit": 2}],
     "$lookup 关系 comments 是一对多 JOIN，根层 $skip/$limit 会按连接后的行而非文档分页——拒绝静默返回错误的页"),
    # An array of ids joins through its elements, but a window partitions
    # children by their foreign field, which cannot page them per parent.
    ([join_stage("tags", [{"$limit": 1}], from_="tags")],
     "$lookup 关系 tags 的本地字段 tagIds 是数组：按父文档分页（$skip/$limit）的关系无法按数组元素分区——拒绝静默返回错误的结果"),
    ([join_stage("comments", [{"$sort": {"post.title": 1}}, {"$limit": 1}])],
     "$lookup 关系 comments 的子 $sort 字段 post.title 无法映射到本层标量列，窗口函数下推不支持"),
])
def test_joins_that_would_answer_wrongly_are_refused(blog, pipeline, message):
    with pytest.raises(RuntimeError, match="^" + message.replace("$", r"\$").replace("(", r"\(").replace(")", r"\)")):
        blog.dialect_translate("postgres", agg(pipeline))


@pytest.mark.parametrize("condition", [
    {"$expr": {"$eq": ["$title", "$$rel__id"]}, "status": "x"},
    {"$expr": {"$gt": ["$amount", "$$rel__id"]}},
])
def test_a_callers_condition_naming_variables_is_refused_not_dropped(blog, condition):
    # Dropped, the condition would let every child through.
    plan = blog.plan_query("User { name, posts($condition: @c) { title } }", {"c": condition})
    with pytest.raises(RuntimeError, match=r"^不支持的过滤条件操作符: \$expr"):
        blog.dialect_translate("sqlite", plan["commands"][0])


def test_paging_over_to_one_joins_is_kept(blog):
    stmt, _ = stmt_of(blog, "sqlite", [join_stage("author"), {"$limit": 2}])
    assert stmt["text"].endswith(" LIMIT ?") and stmt["params"] == [2]


def test_joined_markers_tell_stored_nulls_from_absent_fields(blog):
    stmt, _ = stmt_of(blog, "sqlite", [join_stage("comments")])
    shape = stmt["rowShape"]
    row = {"_id": "p1", "__present": ",_id,", "comments_0__id": "c1", "comments_0_body": None,
           "comments_0_score": None, "comments_0___present": ",_id,body,"}
    other = {**row, "comments_0__id": "c2", "comments_0___present": ",_id,"}
    assert shape and blog.restore_rows(shape, [row, other]) == [
        {"_id": "p1", "comments": [{"_id": "c1", "body": None}, {"_id": "c2"}]}]


@pytest.mark.parametrize("as_", ["__rp", "__rpx", "__rp0_posts"])
def test_a_lookup_named_like_a_relation_predicate_is_never_a_plain_join(blog, as_):
    # Taken for a join, its "$group" would be ignored and its having would
    # test a column that does not exist.
    group = [{"$match": CORRELATE}, {"$group": {"_id": None, "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 1}}}]
    with pytest.raises(RuntimeError, match="关系聚合谓词"):
        stmt_of(blog, "sqlite", [join_stage(as_, group, "posts"), {"$match": {f"{as_}.0": {"$exists": True}}}],
                "users")


@pytest.mark.parametrize("stage", [{"$addFields": {"x": 1}}, {"$unwind": "$status"}, {"$out": "t"}])
def test_a_stage_after_group_is_refused_with_the_stage_message(blog, stage):
    pipeline = [{"$group": {"_id": "$status", "n": {"$sum": 1}}}, stage]
    with pytest.raises(RuntimeError) as e:
        stmt_of(blog, "sqlite", pipeline)
    assert str(e.value) == f"SQL 后端暂不支持的聚合阶段 {next(iter(stage))}：拒绝静默忽略后返回未聚合的原始行"
