"""Array fields answer on SQLite, PostgreSQL and MariaDB as on the document
database: a value matches an array that equals it or holds an element that
does, a path goes through the objects of an array, "$ne" and "$nin" match
only where no element matches, and "$all", "$elemMatch" and "$size" look
at the array.

Every case runs as a find and a count on each engine and compares the ids
with the ids the document database returns, written out here; the
in-process emulator (tests/doc_engine.py) answers the same command and is
checked against the same ids.
"""

import pytest

import kelvara_py
from filter_world import FilterWorld, run_write

ORDER = {
    "name": "Order",
    "collection": "orders",
    "timestamps": False,
    "fields": {
        "name": "string",
        "tags": {"type": "array"},
        "nums": {"type": "array"},
        "flags": {"type": "array"},
        "items": {"type": "array"},
        "o": {"type": "object"},
    },
}

DOCS = [
    {"_id": "r1", "name": "one", "tags": ["a", "b"], "nums": [1, 5, 9], "flags": [True],
     "items": [{"sku": "x", "qty": 2, "opts": ["red", "big"]}, {"sku": "y", "qty": 5}],
     "o": {"b": [2], "c": {"d": [{"e": 1}]}}},
    {"_id": "r2", "name": "two", "tags": ["b"], "nums": [[1], 2], "flags": [1], "items": [{"qty": 1, "sku": "z"}],
     "o": {"b": 5}},
    {"_id": "r3", "name": "three", "tags": [], "nums": [], "flags": [False, 0], "items": [], "o": {"b": [[2], [0]]}},
    # An element without "sku", and one that is no object at all.
    {"_id": "r4", "name": "four", "tags": None, "items": [{"qty": 3}, 7], "o": {"b": None}},
    {"_id": "r5", "name": "five"},
    {"_id": "r6", "name": "six", "tags": [["a"], "c"], "nums": [1], "items": [{"sku": ["x", "w"]}],
     "o": {"c": {"d": {"e": 2}}}},
]

WORLD = FilterWorld(ORDER, DOCS)
ALL = WORLD.all
others = WORLD.others
cmd = WORLD.cmd
sql_ids = WORLD.sql_ids


@pytest.fixture
def orders(reg, sql_engine):
    return WORLD.load(reg, sql_engine)


@pytest.fixture(scope="module")
def docdb():
    return WORLD.emulator()


def check(reg, engine, docdb, filter, ids, emulated=True):
    WORLD.check(reg, engine, docdb, filter, ids, emulated)


ELEMENTS = [
    # One level of nesting only: r2's [1] is an element, not a 1.
    ({"nums": 1}, ["r1", "r6"]),
    ({"nums": {"$gt": 4}}, ["r1"]),
    # Each operator on its own element; "$elemMatch" wants one element for both.
    ({"nums": {"$gt": 1, "$lt": 5}}, ["r1", "r2"]),
    ({"nums": {"$elemMatch": {"$gt": 1, "$lt": 5}}}, ["r2"]),
    ({"nums": {"$in": [9, 3]}}, ["r1"]),
    ({"nums": {"$nin": [1]}}, others("r1", "r6")),
    ({"nums": {"$ne": 2}}, others("r2")),
    ({"nums": {"$not": {"$gte": 5}}}, others("r1")),
    ({"tags": "a"}, ["r1"]),
    ({"tags": {"$regex": "^[ac]$"}}, ["r1", "r6"]),
    ({"tags": {"$all": ["a", "b"]}}, ["r1"]),
    ({"tags": {"$all": ["b"]}}, ["r1", "r2"]),
    ({"tags": {"$all": []}}, []),
    ({"tags": {"$all": [["a"]]}}, ["r6"]),
    ({"tags": {"$size": 2}}, ["r1", "r6"]),
    ({"tags": {"$size": 0}}, ["r3"]),
    # The array's own length, never an element's.
    ({"nums": {"$size": 1}}, ["r6"]),
    ({"tags": None}, ["r4", "r5"]),
    ({"tags": {"$exists": True, "$ne": None}}, others("r4", "r5")),
]


@pytest.mark.parametrize("filter, ids", ELEMENTS, ids=[str(f) for f, _ in ELEMENTS])
def test_an_array_matches_by_its_elements(orders, sql_engine, docdb, filter, ids):
    check(orders, sql_engine, docdb, filter, ids)


PATHS = [
    ({"items.sku": "x"}, ["r1", "r6"]),
    ({"items.sku": {"$ne": "x"}}, others("r1", "r6")),
    ({"items.sku": {"$in": ["y", "z"]}}, ["r1", "r2"]),
    # An object without the field is missing it; the number 7 is skipped.
    ({"items.sku": None}, ["r4", "r5"]),
    ({"items.sku": {"$exists": False}}, ["r3", "r4", "r5"]),
    ({"items.qty": {"$gt": 4}}, ["r1"]),
    ({"items.opts": "red"}, ["r1"]),
    # Two conditions on a path may hold on different elements...
    ({"items.sku": "x", "items.qty": 5}, ["r1"]),
    # ...but not inside "$elemMatch".
    ({"items": {"$elemMatch": {"sku": "x", "qty": 5}}}, []),
    ({"items": {"$elemMatch": {"sku": "x", "qty": 2}}}, ["r1"]),
    ({"items": {"$elemMatch": {"qty": {"$gte": 3}, "sku": {"$exists": False}}}}, ["r4"]),
    ({"items": {"$elemMatch": {"$or": [{"sku": "z"}, {"qty": 5}]}}}, ["r1", "r2"]),
    ({"items": {"$all": [{"$elemMatch": {"qty": {"$lt": 3}}}, {"$elemMatch": {"qty": {"$gt": 3}}}]}}, ["r1"]),
    ({"items": {"$size": 2}}, ["r1", "r4"]),
    ({"items.sku": {"$size": 2}}, ["r6"]),
    # An object field whose member is an array.
    ({"o.b": {"$in": [5, 2]}}, ["r1", "r2"]),
    ({"o.b": {"$nin": [5, 2]}}, others("r1", "r2")),
    ({"o.b": {"$in": [[2], [0]]}}, ["r1", "r3"]),
    ({"o.b": {"$nin": [[2], [0]]}}, others("r1", "r3")),
    ({"o.b": None}, ["r4", "r5", "r6"]),
    ({"o.c.d.e": 1}, ["r1"]),
    ({"o.c.d.e": {"$gte": 1}}, ["r1", "r6"]),
    ({"o.b": {"$elemMatch": {"$elemMatch": {"$eq": 0}}}}, ["r3"]),
]


@pytest.mark.parametrize("filter, ids", PATHS, ids=[str(f) for f, _ in PATHS])
def test_a_path_goes_through_the_objects_of_an_array(orders, sql_engine, docdb, filter, ids):
    check(orders, sql_engine, docdb, filter, ids)


WHOLE = [
    # Equal as a whole (r6), or an element equal to the value (r2).
    ({"nums": [1]}, ["r2", "r6"]),
    ({"nums": {"$eq": [1]}}, ["r2", "r6"]),
    ({"nums": {"$ne": [1]}}, others("r2", "r6")),
    ({"nums": [1, 5, 9]}, ["r1"]),
    ({"nums": [9, 5, 1]}, []),
    ({"nums": {"$in": [[1], 9]}}, ["r1", "r2", "r6"]),
    ({"nums": {"$nin": [[1], 9]}}, others("r1", "r2", "r6")),
    ({"tags": []}, ["r3"]),
    ({"items": {"qty": 1, "sku": "z"}}, ["r2"]),
]


@pytest.mark.parametrize("filter, ids", WHOLE, ids=[str(f) for f, _ in WHOLE])
def test_an_array_value_equals_the_array_or_an_element(orders, sql_engine, docdb, filter, ids):
    check(orders, sql_engine, docdb, filter, ids)


BOOLEANS = [
    ({"flags": True}, ["r1"]),
    ({"flags": 1}, ["r2"]),
    ({"flags": False}, ["r3"]),
    ({"flags": 0}, ["r3"]),
    ({"flags": {"$in": [True]}}, ["r1"]),
    ({"flags": {"$nin": [1]}}, others("r2")),
    ({"flags": {"$ne": True}}, others("r1")),
    ({"flags": {"$elemMatch": {"$eq": True}}}, ["r1"]),
    ({"flags": {"$all": [False, 0]}}, ["r3"]),
]


@pytest.mark.parametrize("filter, ids", BOOLEANS, ids=[str(f) for f, _ in BOOLEANS])
def test_membership_never_equates_a_number_with_a_boolean(orders, sql_engine, docdb, filter, ids):
    check(orders, sql_engine, docdb, filter, ids)


@pytest.mark.parametrize("filter, ids", [
    ({"$nor": [{"items.sku": "x"}]}, others("r1", "r6")),
    ({"$or": [{"tags": {"$size": 0}}, {"items.qty": 3}]}, ["r3", "r4"]),
    ({"$and": [{"nums": {"$elemMatch": {"$gte": 5}}}, {"tags": "b"}]}, ["r1"]),
])
def test_array_conditions_combine_in_logical_groups(orders, sql_engine, docdb, filter, ids):
    check(orders, sql_engine, docdb, filter, ids)




def test_a_removal_by_an_array_condition_deletes_only_its_rows(orders, sql_engine):
    plan = orders.plan_remove("Order", {"items.sku": "x"}, kelvara_py.system_context())
    run_write(orders, sql_engine, plan["deleteCommand"])
    assert sql_ids(orders, sql_engine, {}) == others("r1", "r6")


def test_an_update_by_an_array_condition_changes_only_its_rows(orders, sql_engine):
    plan = orders.plan_update("Order", {"nums": {"$elemMatch": {"$gt": 4}}}, {"name": "hit"}, None, 0,
                              kelvara_py.system_context())
    run_write(orders, sql_engine, plan["command"])
    assert sql_ids(orders, sql_engine, {"name": "hit"}) == ["r1"]


# ---------------------------------------------------------------- planner


def test_the_planner_takes_a_path_into_an_array_of_objects(orders, sql_engine, docdb):
    plan = orders.plan_query("Order($condition: @c) { name }", {"c": {"items.sku": "x", "items.qty": {"$gte": 2}}})
    assert sorted(d["_id"] for d in docdb.run_plan(plan)) == ["r1"]
    (command,) = plan["commands"]
    assert sorted(d["_id"] for d in sql_engine.find(orders, command)) == ["r1"]


@pytest.mark.parametrize("condition", [{"items.0": {"sku": "x"}}, {"items.0.sku": "x"}, {"tags.1": "b"}])
def test_an_array_index_path_stays_refused(orders, sql_engine, condition):
    (key,) = condition
    message = f'数组字段索引路径 "{key}" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）'
    with pytest.raises(RuntimeError) as e:
        orders.plan_query("Order($condition: @c) { name }", {"c": condition})
    assert str(e.value) == message
    with pytest.raises(RuntimeError) as e:
        orders.dialect_translate(sql_engine.backend, cmd(condition))
    assert str(e.value) == message


# ---------------------------------------------------------------- joins


def test_a_relation_through_an_array_of_ids_refuses_what_it_cannot_page(reg):
    from blog_fixture import register

    register(reg)
    plan = reg.plan_query("Shelf { name, posts($limit: @n) { title } }", {"n": 1})
    (command,) = plan["commands"]
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate("postgres", command)
    assert str(e.value) == ("$lookup 关系 posts 的本地字段 postIds 是数组：按父文档分页（$skip/$limit）的关系无法按数组元素分区"
                            "——拒绝静默返回错误的结果")
