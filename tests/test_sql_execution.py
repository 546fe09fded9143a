"""Translated finds and counts, run on SQLite, PostgreSQL and MariaDB, agree
with the document database running the same command.

Every test runs once per engine (the `sql_engine` fixture). Statements in a
MySQL form MariaDB has no syntax for are checked with sqlglot's MySQL parser
instead (`run` returns None), and their results are not compared.
"""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from doc_engine import DocEngine

PEOPLE = {
    "name": "Person",
    "collection": "people",
    "fields": {
        "name": "string",
        "age": "int",
        "score": "number",
        "nick": "string",
        "active": "bool",
        "tags": {"type": "array"},
        "address": {"type": "object"},
        # Names with LIKE wildcards: "a_b" must not read as present when only "axb" is.
        "a_b": "string",
        "axb": "string",
        "p%q": "string",
    },
}

DOCS = [
    {"_id": "p1", "name": "Ann", "age": 31, "score": 2.5, "nick": None, "active": True, "tags": ["red", "blue"],
     "address": {"city": "Oslo", "zip": 1234, "vip": True, "geo": {"lat": 59.9}}, "axb": "x"},
    {"_id": "p2", "name": "Bob", "age": 17, "score": 7.25, "active": False, "tags": ["blue"],
     "address": {"city": "Bergen", "zip": "0150", "vip": False}, "a_b": "y"},
    {"_id": "p3", "name": "Cy", "age": 45, "nick": "cy", "tags": [], "address": {"zip": 999, "city": None}},
    {"_id": "p4", "name": "Dee", "age": 28, "score": 0.5, "active": True, "p%q": "z"},
    {"_id": "p5", "name": "eve", "age": 62, "nick": "E", "tags": ["red"], "address": {"city": "oslo", "zip": 10000}},
]


@pytest.fixture
def people(reg, sql_engine):
    reg.register(PEOPLE)
    sql_engine.create(PEOPLE, DOCS)
    return reg


@pytest.fixture
def docdb(people):
    engine = DocEngine(people)
    engine.insert("people", DOCS)
    return engine


def cmd(filter, projection=None, kind="find"):
    out = {"kind": kind, "collection": "people", "source": "default", "namespace": None, "filter": filter}
    if kind != "countDocuments":
        out["projection"] = projection
    return out


def by_id(docs):
    return sorted(docs, key=lambda d: d["_id"])


# Filters on which the SQL form and the document database agree.
AGREEING = [
    {"age": {"$gt": 20, "$lte": 45}},
    {"name": {"$in": ["Ann", "Bob", "Zed"]}},
    {"age": {"$nin": [17, 31]}},
    {"$or": [{"age": {"$lt": 20}}, {"name": "Cy"}]},
    {"$and": [{"age": {"$gte": 28}}, {"$nor": [{"name": "Dee"}]}]},
    {"name": {"$not": {"$regex": "^[A-C]"}}},
    {"name": {"$regex": "e$"}},
    {"score": 2.5},
    {"score": {"$lt": 3}},
    {"active": True},
    {"active": False},
    {"nick": {"$exists": True}},
    {"nick": {"$exists": False}},
    {"nick": {"$ne": None}},
    # LIKE wildcards in names are literal.
    {"a_b": {"$exists": True}},
    {"axb": {"$exists": True}},
    {"p%q": {"$exists": True}},
    # JSON columns.
    {"tags": "red"},
    {"tags": {"$ne": "blue"}},
    {"tags": ["red", "blue"]},
    {"tags": {"$exists": False}},
    # Paths inside a JSON column compare by the bound value's type.
    {"address.city": "Oslo"},
    {"address.city": {"$regex": "^O"}},
    {"address.city": {"$in": ["Oslo", "Bergen"]}},
    {"address.zip": {"$gt": 1000}},
    {"address.zip": {"$lt": 5000}},
    {"address.zip": {"$gte": "0"}},
    {"address.zip": {"$in": [999, "0150"]}},
    {"address.zip": {"$nin": [999, 1234]}},
    {"address.zip": {"$ne": 1234}},
    {"address.vip": True},
    {"address.vip": {"$ne": True}},
    {"address.geo.lat": {"$gt": 59}},
    # A present test on a dotted key asks the JSON column.
    {"address.city": {"$exists": True}},
    {"address.city": {"$exists": False}},
    {"address.zip": {"$exists": True}},
    {"address.nowhere": {"$exists": False}},
]


@pytest.mark.parametrize("filter", AGREEING, ids=[str(f) for f in AGREEING])
def test_find_and_count_agree_with_the_document_database(people, sql_engine, docdb, filter):
    expected = by_id(docdb.run_command(cmd(filter)))
    got = sql_engine.find(people, cmd(filter))
    if got is None:  # a MySQL-only form, parsed instead
        return
    assert by_id(got) == expected
    assert sql_engine.count(people, cmd(filter, kind="countDocuments")) == len(expected)


@pytest.mark.parametrize("filter, ids", [
    # Null equality matches a stored null and a missing field alike (p4 has
    # no address at all).
    ({"nick": None}, ["p1", "p2", "p4"]),
    ({"address.city": None}, ["p3", "p4"]),
    ({"address.city": {"$ne": None}}, ["p1", "p2", "p5"]),
])
def test_null_equality_matches_stored_nulls_and_missing_fields(people, sql_engine, filter, ids):
    got = sql_engine.find(people, cmd(filter, {"_id": 1}))
    if got is not None:
        assert sorted(d["_id"] for d in got) == ids


@pytest.mark.parametrize("projection", [
    {"name": 1, "nick": 1, "tags": 1},
    {"_id": 0, "name": 1, "active": 1},
    {"name": 1, "address.city": 1},
    # Sub-paths keep their JSON type: numbers stay numbers, booleans booleans.
    {"name": 1, "address.zip": 1, "address.vip": 1, "address.geo.lat": 1},
    None,
])
def test_projections_restore_as_the_document_database_returns_them(people, sql_engine, docdb, projection):
    filter = {"age": {"$gte": 0}}
    expected = docdb.run_command(cmd(filter, projection))
    got = sql_engine.find(people, cmd(filter, projection))
    key = (lambda d: d["name"])
    assert sorted(got, key=key) == sorted(expected, key=key)


def test_planned_query_runs_end_to_end(people, sql_engine, docdb):
    plan = people.plan_query("Person($condition: @c) { name, tags, address }", {"c": {"address.zip": {"$gt": 100}}})
    assert plan["mode"] == "find"
    (command,) = plan["commands"]
    assert by_id(sql_engine.find(people, command)) == by_id(docdb.run_plan(plan))


def test_sqlite_cannot_name_a_json_key_holding_a_quote(people):
    with pytest.raises(RuntimeError, match='JSON 路径键 "a\\"b" 含引号、反斜杠或控制字符，后端 sqlite'):
        people.dialect_translate("sqlite", cmd({'address.a"b': 1}))


# ---------------------------------------------------------------- injection campaign

# Characters that end literals, identifiers, patterns, paths or statements on
# some backend, plus letters and a few non-ASCII ones.
HOSTILE = "'\"`\\,{}[]%_!$.;-/*?:@#() \t\nABab01éß中"
names = st.text(alphabet=HOSTILE.replace(".", ""), min_size=1, max_size=12).map(lambda s: s.rstrip() or "x")
keys = st.text(alphabet=HOSTILE.replace(".", ""), min_size=0, max_size=8)
values = st.text(alphabet=HOSTILE, max_size=8)


def _campaign_world(name, key, value):
    sname, jname, table = "s" + name, "j" + name, "c" + name
    defn = {"name": "Hostile", "collection": table, "timestamps": False,
            "fields": {sname: "string", jname: {"type": "object"}}}
    docs = [
        {"_id": "d1", sname: value, jname: {key: value}},
        {"_id": "d2", sname: None, jname: {key + "x": value}},
        {"_id": "d3"},
        {"_id": "d4", sname: "plain", jname: {key: 5}},
    ]
    return defn, docs, sname, jname, table


def _expected(docs, sname, jname, key, value):
    def has(d, k):
        return k in d

    sub = lambda d: d.get(jname) if isinstance(d.get(jname), dict) else {}  # noqa: E731
    return [
        ({sname: value}, [d["_id"] for d in docs if d.get(sname) == value]),
        ({sname: None}, [d["_id"] for d in docs if d.get(sname) is None]),
        ({sname: {"$exists": True}}, [d["_id"] for d in docs if has(d, sname)]),
        ({sname: {"$regex": "^" + "".join("\\" + c if not c.isalnum() else c for c in value)}},
         [d["_id"] for d in docs if isinstance(d.get(sname), str) and d[sname].startswith(value)]),
        ({f"{jname}.{key}": value}, [d["_id"] for d in docs if sub(d).get(key) == value]),
        ({f"{jname}.{key}": {"$exists": False}}, [d["_id"] for d in docs if key not in sub(d)]),
    ]


@pytest.fixture(scope="module")
def campaign_engines(request):
    import sql_engines

    engines = [sql_engines.SqliteEngine()]
    for fixture, cls in (("postgres_conn", sql_engines.PostgresEngine), ("mariadb_conn", sql_engines.MariaEngine)):
        engines.append(cls(request.getfixturevalue(fixture)))
    # A table no statement of the campaign may read.
    for e in engines:
        e.create({"name": "Secret", "collection": "secret", "fields": {"s": "string"}}, [{"_id": "x", "s": "k"}])
    return engines


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=names, key=keys, value=values)
def test_hostile_names_and_values_stay_inside_their_literals(campaign_engines, name, key, value):
    import kelvara_py

    defn, docs, sname, jname, table = _campaign_world(name, key, value)
    reg = kelvara_py.Registry()
    reg.register(defn)
    for engine in campaign_engines:
        engine.create(defn, docs)
        for filter, ids in _expected(docs, sname, jname, key, value):
            command = {"kind": "find", "collection": table, "source": "default", "namespace": None,
                       "filter": filter, "projection": {"_id": 1}}
            field = next(iter(filter))
            # MariaDB Connector/Python scans the text for "?" marks itself and
            # misreads a literal that holds a backslash and a quote together;
            # the server reads the same text correctly.
            if engine.backend == "mysql" and "\\" in name + key and "'" in name + key:
                continue
            try:
                got = engine.find(reg, command)
            except RuntimeError as e:
                # Refused, never mistranslated: a marker name holding the
                # separator, or a JSON key SQLite's path syntax cannot hold.
                refusable = ("," in field and "." not in field) or ("," in jname and "." in field) or (
                    engine.backend == "sqlite" and "." in field and any(c in key for c in '"\\\n\t'))
                assert refusable, (engine.backend, filter, str(e))
                continue
            # MariaDB (not MySQL) finds no quoted path key that starts with
            # "-": the statement runs, but its answer is MariaDB's own.
            if engine.backend == "mysql" and "." in field and key.startswith("-"):
                continue
            if got is not None:
                assert sorted(d["_id"] for d in got) == ids, (engine.backend, filter)
        # Nothing ran but the one statement: the other table is intact.
        assert engine.run({"text": "SELECT COUNT(*) AS n FROM " + engine.quote("secret"), "params": []}) == [{"n": 1}]
