"""Grouped queries: the "$group" pipeline, its messages, the permission
checks on grouped fields, and grouped results on the document database."""

import pytest

import kelvara_py
from doc_engine import DocEngine
from pipeline_worlds import as_text, pipeline_of

NO_ACCESS = "ERR_PERMISSION:无访问权限"

ORDER = {
    "name": "Order",
    "collection": "orders",
    "fields": {"status": "string", "amount": "number", "customerId": "string", "tags": "array",
               "address": {"type": "object"}, "secret": {"type": "number", "read": ["admin"]}},
    "relations": {
        "customer": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id"},
        "lines": {"model": "Line", "type": "many", "localField": "_id", "foreignField": "orderId"},
        "vault": {"model": "Vault", "type": "one", "localField": "customerId", "foreignField": "_id"},
        "auditor": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id",
                    "read": ["admin"]},
    },
}
CUSTOMER = {
    "name": "Customer",
    "collection": "customers",
    "read": ["staff", "creator"],
    "fields": {"region": "string", "vip": "bool", "rating": {"type": "number", "read": ["admin"]},
               "createdBy": "string"},
}
VAULT = {"name": "Vault", "collection": "vaults", "read": ["admin"], "fields": {"region": "string"}}
LINE = {"name": "Line", "collection": "lines", "fields": {"orderId": "string", "qty": "number"}}

STAFF = {"userId": "s1", "roles": ["staff"]}
MEMBER = {"userId": "m1", "roles": ["member"]}


@pytest.fixture
def shop():
    reg = kelvara_py.Registry()
    for d in (ORDER, CUSTOMER, LINE, VAULT):
        reg.register(d)
    return reg


G = {"by": ["status"], "agg": {"total": {"$sum": "amount"}, "cnt": {"$count": "*"}}}


def test_grouped_pipelines(shop):
    out = pipeline_of(shop, "Order($group: @g, $having: @h, $sort: @s, $limit: @n) { status, total, cnt }",
                      {"g": G, "h": {"total": {"$gt": 100}}, "s": {"total": -1}, "n": 10})
    assert as_text(out) == (
        '[{"$group": {"_id": "$status", "cnt": {"$sum": 1}, "total": {"$sum": "$amount"}}}, '
        '{"$match": {"total": {"$gt": 100}}}, {"$sort": {"total": -1}}, {"$limit": 10}, '
        '{"$project": {"_id": 0, "cnt": 1, "status": "$_id", "total": 1}}]')

    out = pipeline_of(shop, "Order($group: @g) { status, customer.region, cnt }",
                      {"g": {**G, "by": ["status", "customer.region"]}})
    assert out[0]["$lookup"]["let"] == {"g_customer": "$customerId"}
    assert out[0]["$lookup"]["pipeline"] == [{"$match": {"$expr": {"$eq": ["$_id", "$$g_customer"]}}}]
    assert out[1] == {"$unwind": {"path": "$customer", "preserveNullAndEmptyArrays": True}}
    assert out[2]["$group"]["_id"] == {"customer": {"region": "$customer.region"}, "status": "$status"}
    assert out[-1] == {"$project": {"_id": 0, "cnt": 1, "customer.region": "$_id.customer.region",
                                    "status": "$_id.status"}}

    out = pipeline_of(shop, "Order($group: @g) { cnt }", {"g": {"by": [], "agg": {"cnt": {"$count": "*"}}}})
    assert as_text(out) == (
        '[{"$group": {"_id": null, "cnt": {"$sum": 1}}}, {"$facet": {"__rows": []}}, '
        '{"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "cnt": 0}]}}}, '
        '{"$project": {"_id": 0, "cnt": 1}}]')


def test_having_and_sort_keys_are_rewritten_to_the_group_id(shop):
    one = pipeline_of(shop, "Order($group: @g, $having: @h, $sort: @s) { status }",
                      {"g": G, "h": {"$or": [{"status": "a"}, {"cnt": 2}]}, "s": {"status": 1}})
    assert {"$match": {"$or": [{"_id": "a"}, {"cnt": 2}]}} in one
    assert {"$sort": {"_id": 1}} in one
    # An alias only the having uses is computed but not output.
    assert "cnt" in one[0]["$group"] and "total" not in one[0]["$group"]
    two = pipeline_of(shop, "Order($group: @g, $having: @h) { status }",
                      {"g": {**G, "by": ["status", "customerId"]}, "h": {"status": "a"}})
    assert {"$match": {"_id.status": "a"}} in two


def test_sorting_by_an_unselected_alias_computes_it(shop):
    out = pipeline_of(shop, "Order($group: @g, $sort: @s) { status }", {"g": G, "s": {"total": -1}})
    assert out[0]["$group"]["total"] == {"$sum": "$amount"}
    assert out[-1] == {"$project": {"_id": 0, "status": "$_id"}}


@pytest.mark.parametrize(
    "group, fields, extra, message",
    [
        ("x", "cnt", {}, "$group 参数必须是对象 { by, agg }"),
        ({"by": "status"}, "cnt", {}, "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
        ({"by": [1]}, "cnt", {}, "$group.by 的元素必须是字段名字符串"),
        ({"by": ["customer"]}, "cnt", {}, '$group 的 by 键 "customer" 是关系名（分组键仅支持标量域，不支持关系字段）'),
        ({"by": ["lines.qty"]}, "cnt", {},
         '$group 的 by 键 "lines.qty" 走 many 关系 "lines"（会扇出行数破坏聚合语义；仅支持 one 关系路径）'),
        ({"by": ["customer.nope"]}, "cnt", {}, '$group 的 by 键 "customer.nope" 引用了关系 "customer" 的 schema 外字段 "nope"'),
        ({"by": ["nope"]}, "cnt", {}, '$group 的 by 键 "nope" 引用了 schema 外字段 "nope"'),
        ({"by": ["tags"]}, "cnt", {}, '$group 的 by 键 "tags" 是数组字段（分组键仅支持标量域）'),
        ({"by": ["address"]}, "cnt", {},
         '$group 的 by 键 "address" 是对象字段（须用点号路径指明子字段，如 "address.<子字段>")'),
        ({"by": ["status", "status"]}, "cnt", {}, '$group.by 存在重复键 "status"'),
        ({"by": []}, "cnt", {}, "$group 至少需要 by 键或 agg 别名之一"),
        ({"agg": {"status": {"$sum": "amount"}}, "by": ["status"]}, "status", {}, '$group.agg 别名 "status" 与 by 键冲突'),
        ({"agg": {"x": {"$push": "amount"}}}, "x", {}, '$group.agg "x" 的算子 $push 不在白名单（$count/$sum/$avg/$min/$max）'),
        ({"agg": {"x": {"$sum": "*"}}}, "x", {}, '$group 的 agg "x"（$sum）引用了 schema 外字段 "*"'),
        ({"agg": {"x": {"$sum": 1}}}, "x", {}, '$group.agg "x"（$sum）必须带标量字段名（$count 可用 "*"）'),
        ({"agg": {"x": {"$sum": "tags"}}}, "x", {}, '$group 的 agg "x"（$sum）字段 "tags" 必须是标量字段'),
        ({"agg": {"x": {"$sum": "amount", "$max": "amount"}}}, "x", {}, '$group.agg "x" 必须恰有一个算子键'),
        (G, "status, nope", {}, '选择集字段 "nope" 未在 $group 的 by 键 / agg 别名中声明'),
        (G, "status", {"h": {"amount": 1}}, '$having 引用了未声明的字段 "amount"（仅可引用 by 键 / agg 别名）'),
        (G, "status", {"h": {"$expr": 1}}, "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）"),
        (G, "status", {"s": {"amount": 1}}, '$sort 键 "amount" 不在 $group 的 by 键 / agg 别名域内'),
        # A path below a scalar field names no column and no value.
        ({"by": ["status.x"]}, "cnt", {}, '$group 的 by 键 "status.x" 是标量字段 "status" 的点号路径（仅 object 字段可用点号路径）'),
        ({"by": ["customer.region.x"]}, "cnt", {},
         '$group 的 by 键 "customer.region.x" 须是关系 "customer" 的标量字段（不支持点号路径 / object / array）'),
    ],
)
def test_group_errors(shop, group, fields, extra, message):
    args = "".join(f", ${'having' if k == 'h' else 'sort'}: @{k}" for k in extra)
    with pytest.raises(RuntimeError) as e:
        pipeline_of(shop, f"Order($group: @g{args}) {{ {fields} }}", {"g": group, **extra})
    assert str(e.value) == message


def test_group_refuses_relation_selections_and_object_paths_in_text2query(shop):
    with pytest.raises(RuntimeError, match="不支持关系字段"):
        pipeline_of(shop, "Order($group: @g) { status, customer { region } }", {"g": G})
    g = {"by": ["address.city"], "agg": {"cnt": {"$count": "*"}}}
    pipeline_of(shop, "Order($group: @g) { cnt }", {"g": g})
    shop.set_profile("text2query")
    with pytest.raises(RuntimeError) as e:
        pipeline_of(shop, "Order($group: @g) { cnt }", {"g": g})
    assert str(e.value) == "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）"


# A caller tries to learn values they may not read by grouping on them.

@pytest.mark.parametrize(
    "group, ctx",
    [
        ({"by": ["secret"], "agg": {"n": {"$count": "*"}}}, STAFF),
        ({"agg": {"n": {"$sum": "secret"}}}, STAFF),
        ({"by": ["customer.rating"], "agg": {"n": {"$count": "*"}}}, STAFF),
        ({"by": ["auditor.region"], "agg": {"n": {"$count": "*"}}}, STAFF),
        ({"by": ["vault.region"], "agg": {"n": {"$count": "*"}}}, STAFF),
    ],
    ids=["own field", "aggregated field", "related field", "relation", "related model"],
)
def test_grouping_never_reveals_unreadable_values(shop, group, ctx):
    with pytest.raises(RuntimeError) as e:
        shop.plan_query("Order($group: @g) { n }", {"g": group}, ctx)
    assert str(e.value) == NO_ACCESS


def test_relation_key_joins_only_rows_the_caller_may_read(shop):
    engine = DocEngine(shop)
    engine.insert("customers", [{"_id": "k1", "region": "north", "createdBy": "m1"},
                                {"_id": "k2", "region": "south", "createdBy": "other"}])
    engine.insert("orders", [{"_id": "o1", "customerId": "k1", "amount": 1},
                             {"_id": "o2", "customerId": "k2", "amount": 2},
                             {"_id": "o3", "customerId": "k2", "amount": 3}])
    gql = "Order($group: @g, $sort: @s) { customer.region, n }"
    params = {"g": {"by": ["customer.region"], "agg": {"n": {"$count": "*"}}}, "s": {"customer.region": 1}}
    # The member reads their own customer only: the other's region stays hidden.
    assert engine.query(gql, params, MEMBER) == [{"customer": {"region": None}, "n": 2},
                                                 {"customer": {"region": "north"}, "n": 1}]
    assert engine.query(gql, params, STAFF) == [{"customer": {"region": "north"}, "n": 1},
                                                {"customer": {"region": "south"}, "n": 2}]


def test_single_group_over_nothing_is_one_row(shop):
    engine = DocEngine(shop)
    gql = "Order($group: @g) { n, total, top }"
    g = {"agg": {"n": {"$count": "*"}, "total": {"$sum": "amount"}, "top": {"$max": "amount"}}}
    assert engine.query(gql, {"g": g}) == [{"n": 0, "total": None, "top": None}]
    engine.insert("orders", [{"_id": "o1", "amount": 4}])
    assert engine.query(gql, {"g": g}) == [{"n": 1, "total": 4, "top": 4}]
