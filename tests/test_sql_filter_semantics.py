"""Filters mean on SQLite, PostgreSQL and MariaDB what they mean on the
document database: typed comparisons, negations that match documents
without the field, null that matches a missing field, undeclared fields,
regular expressions and empty lists.

Every case runs as a find and a count on each engine and compares the ids
returned with the ids the document database returns, written out here;
where the in-process emulator (tests/doc_engine.py) answers the same
command, its answer is checked against the same ids.
"""

import pytest

import kelvara_py
from filter_world import FilterWorld, run_write

THING = {
    "name": "Thing",
    "collection": "things",
    "timestamps": False,
    "fields": {
        "name": "string",
        "code": "string",
        "qty": "number",
        "n": "int",
        "flag": "bool",
        "note": "string",
        "goatness": "string",
        "o": {"type": "object"},
        "tags": {"type": "array"},
    },
}

DOCS = [
    {"_id": "t1", "name": "bob", "code": "5", "qty": 5, "n": 1, "flag": True, "note": "apple pie",
     "o": {"p": 1, "q": "x"}, "tags": ["a", "b"]},
    {"_id": "t2", "name": "ann", "code": "x", "qty": 1.5, "n": 0, "flag": False, "note": None, "o": {"p": None},
     "tags": ["b"]},
    {"_id": "t3", "goatness": "very"},
    {"_id": "t4", "name": None, "qty": None, "o": None, "tags": None},
    {"_id": "t5", "name": "cy", "code": "1", "note": "banana\nsplit", "o": {}, "tags": [None, "c"]},
    {"_id": "t6", "note": "Apple\n"},
]

WORLD = FilterWorld(THING, DOCS)
ALL = WORLD.all
others = WORLD.others
cmd = WORLD.cmd
sql_ids = WORLD.sql_ids


@pytest.fixture
def things(reg, sql_engine):
    return WORLD.load(reg, sql_engine)


@pytest.fixture(scope="module")
def docdb():
    return WORLD.emulator()


def check(reg, engine, docdb, filter, ids, emulated=True):
    WORLD.check(reg, engine, docdb, filter, ids, emulated)


TYPED = [
    # A number never equals a text id: nothing matches, and nothing fails.
    ({"_id": 0}, []),
    ({"_id": {"$in": [0, "t1", True]}}, ["t1"]),
    ({"_id": {"$gt": 0}}, []),
    ({"code": 5}, []),
    ({"code": "5"}, ["t1"]),
    ({"code": {"$in": [5, "x", 1]}}, ["t2"]),
    ({"code": {"$gte": 1}}, []),
    ({"qty": "5"}, []),
    ({"qty": {"$lt": "z"}}, []),
    ({"qty": {"$in": ["5", 1.5]}}, ["t2"]),
    ({"n": True}, []),
    ({"n": 1}, ["t1"]),
    ({"flag": 1}, []),
    ({"flag": True}, ["t1"]),
    ({"flag": {"$in": [0, False]}}, ["t2"]),
    ({"flag": {"$ne": 1}}, ALL),
    ({"qty": {"$nin": ["5"]}}, ALL),
    ({"o.p": "1"}, []),
]


@pytest.mark.parametrize("filter, ids", TYPED, ids=[str(f) for f, _ in TYPED])
def test_values_compare_only_within_their_type(things, sql_engine, docdb, filter, ids):
    check(things, sql_engine, docdb, filter, ids)


NEGATIONS = [
    ({"name": {"$ne": "bob"}}, others("t1")),
    ({"goatness": {"$ne": "very"}}, others("t3")),
    ({"qty": {"$not": {"$eq": 5}}}, others("t1")),
    ({"note": {"$not": {"$regex": "^a"}}}, others("t1")),
    ({"name": {"$nin": ["bob", "ann"]}}, others("t1", "t2")),
    ({"$nor": [{"qty": {"$gt": 1}}]}, others("t1", "t2")),
    ({"o.p": {"$ne": 1}}, others("t1")),
    ({"o.q": {"$nin": ["x"]}}, others("t1")),
    ({"tags": {"$ne": "b"}}, others("t1", "t2")),
    ({"tags": {"$ne": ["a", "b"]}}, others("t1")),
]


@pytest.mark.parametrize("filter, ids", NEGATIONS, ids=[str(f) for f, _ in NEGATIONS])
def test_negations_match_documents_without_the_field(things, sql_engine, docdb, filter, ids):
    # An equality on an array column is a MySQL form MariaDB cannot run.
    check(things, sql_engine, docdb, filter, ids)


PREDICATES = [
    {"name": "bob"}, {"qty": {"$gte": 1.5}}, {"code": {"$in": ["1", "x"]}}, {"note": {"$regex": "an"}},
    {"o.p": 1}, {"o.q": {"$gt": "a"}}, {"tags": "b"}, {"note": None}, {"o.p": None}, {"n": {"$exists": True}},
    {"o.p": {"$exists": True}}, {"name": {"$ne": None}}, {"level": 1}, {"qty": {"$lte": None}},
    {"flag": {"$in": [True, None]}}, {"$or": [{"n": 0}, {"o.q": "x"}]},
]


@pytest.mark.parametrize("filter", PREDICATES, ids=[str(f) for f in PREDICATES])
def test_a_condition_and_its_nor_partition_the_collection(things, sql_engine, filter):
    hits = sql_ids(things, sql_engine, filter)
    misses = sql_ids(things, sql_engine, {"$nor": [filter]})
    if hits is not None and misses is not None:
        assert sorted(hits + misses) == ALL
    # And "$not" on every field condition does the same (a whole JSON
    # column takes no "$not").
    ((key, cond),) = filter.items()
    if not key.startswith("$") and key not in ("tags", "o"):
        negated = {key: {"$not": cond if isinstance(cond, dict) else {"$eq": cond}}}
        misses = sql_ids(things, sql_engine, negated)
        if hits is not None and misses is not None:
            assert sorted(hits + misses) == ALL


NULLS = [
    ({"note": None}, ["t2", "t3", "t4"]),
    ({"note": {"$eq": None}}, ["t2", "t3", "t4"]),
    ({"o.p": None}, others("t1")),
    # Below a scalar (o.p is 1 in t1) every path is missing.
    ({"o.p.z": None}, ALL),
    ({"n": {"$in": [None]}}, others("t1", "t2")),
    ({"n": {"$nin": [None]}}, ["t1", "t2"]),
    ({"n": {"$in": [None, 1]}}, others("t2")),
    ({"qty": {"$gte": None}}, others("t1", "t2")),
    ({"qty": {"$lte": None}}, others("t1", "t2")),
    ({"qty": {"$gt": None}}, []),
    ({"qty": {"$lt": None}}, []),
    ({"qty": {"$not": {"$gt": None}}}, ALL),
    ({"o.p": {"$in": [None, 1]}}, ALL),
    ({"o": None}, ["t3", "t4", "t6"]),
    # An array holding a null element equals null too.
    ({"tags": None}, ["t3", "t4", "t5", "t6"]),
    ({"tags": {"$ne": None}}, ["t1", "t2"]),
]


@pytest.mark.parametrize("filter, ids", NULLS, ids=[str(f) for f, _ in NULLS])
def test_null_matches_a_stored_null_and_a_missing_field(things, sql_engine, docdb, filter, ids):
    check(things, sql_engine, docdb, filter, ids)


EXISTS = [
    ({"note": {"$exists": 0}}, ["t3", "t4"]),
    ({"note": {"$exists": ""}}, ["t3", "t4"]),
    ({"note": {"$exists": None}}, ["t3", "t4"]),
    ({"note": {"$exists": 1}}, others("t3", "t4")),
    ({"tags": {"$exists": 0}}, ["t3", "t6"]),
    # A sub-path of an object stored as null is missing (t4), on MySQL too.
    ({"o.p": {"$exists": False}}, others("t1", "t2")),
    ({"o.p": {"$exists": 0.0}}, others("t1", "t2")),
]


@pytest.mark.parametrize("filter, ids", EXISTS, ids=[str(f) for f, _ in EXISTS])
def test_exists_takes_any_falsy_value_as_false(things, sql_engine, docdb, filter, ids):
    check(things, sql_engine, docdb, filter, ids)


UNDECLARED = [
    ({"level": 1}, []),
    ({"level": None}, ALL),
    ({"level": {"$exists": False}}, ALL),
    ({"level": {"$exists": True}}, []),
    ({"level": {"$ne": 3}}, ALL),
    ({"level": {"$in": [None]}}, ALL),
    ({"level": {"$nin": [1]}}, ALL),
    ({"level": {"$regex": "a"}}, []),
    ({"level": {"$gte": None}}, ALL),
    ({"level.x": {"$gt": 0}}, []),
    ({"$or": [{"level": 2}, {"name": "bob"}]}, ["t1"]),
]


@pytest.mark.parametrize("filter, ids", UNDECLARED, ids=[str(f) for f, _ in UNDECLARED])
def test_an_undeclared_field_is_missing_from_every_document(things, sql_engine, docdb, filter, ids):
    check(things, sql_engine, docdb, filter, ids)


REGEX = [
    # A word boundary, which PostgreSQL spells \y (its \b is a backspace).
    ({"$regex": r"\bpie"}, ["t1"]),
    ({"$regex": r"e\B"}, []),
    ({"$regex": "^apple", "$options": "i"}, ["t1", "t6"]),
    ({"$regex": "^split", "$options": "m"}, ["t5"]),
    ({"$regex": "^split"}, []),
    ({"$regex": "^banana$", "$options": "m"}, ["t5"]),
    # A dot stops at a newline unless "s" says otherwise.
    ({"$regex": "banana.split"}, []),
    ({"$regex": "banana.split", "$options": "s"}, ["t5"]),
    ({"$regex": "banana[^x]split"}, ["t5"]),
    # "$" also matches before a final newline; "\z" only at the end.
    ({"$regex": "Apple$"}, ["t6"]),
    ({"$regex": r"Apple\z"}, []),
    ({"$regex": r"Apple\Z"}, ["t6"]),
    ({"$regex": "a p p l e  # the fruit", "$options": "x"}, ["t1"]),
    ({"$regex": "[^a]pple"}, ["t6"]),
    ({"$regex": r"n\x61n"}, ["t5"]),
    ({"$regex": "a{1,}p"}, ["t1"]),
    # A brace that is no quantifier is a literal brace.
    ({"$regex": "e{"}, []),
    ({"$regex": "^(?:ap|ba)"}, ["t1", "t5"]),
]


@pytest.mark.parametrize("cond, ids", REGEX, ids=[str(c) for c, _ in REGEX])
def test_regular_expressions_mean_what_they_mean_on_the_document_database(things, sql_engine, cond, ids):
    got = sql_ids(things, sql_engine, {"note": cond})
    if got is not None:
        assert got == ids


@pytest.mark.parametrize("filter", [{"qty": {"$regex": "5"}}, {"n": {"$regex": "1"}}, {"flag": {"$regex": "1"}},
                                    {"qty": {"$not": {"$regex": "5"}}}])
def test_a_pattern_matches_no_number_or_boolean(things, sql_engine, docdb, filter):
    ids = ALL if "$not" in str(filter) else []
    check(things, sql_engine, docdb, filter, ids)


@pytest.mark.parametrize("cond, refused_on, construct", [
    ({"$regex": r"\p{L}"}, {"sqlite", "postgres"}, r"\p"),
    ({"$regex": "(?<x>a)"}, {"sqlite", "postgres"}, "(?<x"),
    ({"$regex": "a(?i)b"}, {"sqlite", "postgres"}, "(?i)"),
    ({"$regex": "a++"}, {"postgres"}, "++"),
    ({"$regex": r"\h"}, {"sqlite", "postgres"}, r"\h"),
])
def test_patterns_a_backend_cannot_express_are_refused(things, sql_engine, cond, refused_on, construct):
    backend = sql_engine.backend
    if backend not in refused_on:
        sql_engine.find(things, cmd({"note": cond}))
        return
    with pytest.raises(RuntimeError) as e:
        things.dialect_translate(backend, cmd({"note": cond}))
    field = 't."note"' if backend != "mysql" else "t.`note`"
    assert str(e.value) == (f"$regex 的模式含后端 {backend} 无法等价表达的写法 {construct}（字段 {field}），"
                            "拒绝静默按不同语义匹配")


def test_unknown_regex_options_are_refused_on_reads_and_writes(things, sql_engine):
    backend = sql_engine.backend
    field = 't."note"' if backend != "mysql" else "t.`note`"
    message = f"$regex 的 $options 含后端 {backend} 无法表达的 flags（q）（字段 {field}），拒绝静默按不同语义匹配"
    for kind in ("find", "deleteMany"):
        with pytest.raises(RuntimeError) as e:
            things.dialect_translate(backend, {**cmd({"note": {"$regex": "a", "$options": "iq"}}), "kind": kind})
        assert str(e.value) == message


@pytest.mark.parametrize("filter, ids", [
    ({"n": {"$in": []}}, []),
    ({"n": {"$nin": []}}, ALL),
    ({"$nor": [{"n": {"$in": []}}]}, ALL),
    ({"o.p": {"$in": []}}, []),
])
def test_empty_lists_are_constant_conditions_every_backend_runs(things, sql_engine, docdb, filter, ids):
    check(things, sql_engine, docdb, filter, ids)


def test_a_path_into_an_array_is_refused_as_the_planner_refuses_it(things, sql_engine):
    with pytest.raises(RuntimeError, match='^数组字段索引路径 "tags.0" 不支持过滤条件'):
        things.dialect_translate(sql_engine.backend, cmd({"tags.0": "a"}))


# ---------------------------------------------------------------- writes




@pytest.mark.parametrize("condition, left", [
    # MariaDB would convert every text id to a number and delete every row.
    ({"_id": 0}, ALL),
    ({"_id": {"$in": [0, 1.0]}}, ALL),
    ({"code": 5}, ALL),
    ({"_id": {"$ne": 0}}, []),
    ({"level": {"$exists": True}}, ALL),
])
def test_a_removal_by_a_value_of_another_type_deletes_nothing(things, sql_engine, condition, left):
    plan = things.plan_remove("Thing", condition, kelvara_py.system_context())
    run_write(things, sql_engine, plan["deleteCommand"])
    assert sql_ids(things, sql_engine, {}) == left


def test_an_update_by_a_value_of_another_type_changes_nothing(things, sql_engine):
    plan = things.plan_update("Thing", {"_id": 0}, {"name": "zed"}, None, 0, kelvara_py.system_context())
    run_write(things, sql_engine, plan["command"])
    assert sql_ids(things, sql_engine, {"name": "zed"}) == []
