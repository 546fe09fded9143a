"""restore_rows: flat rows folded back into documents."""

from decimal import Decimal

import pytest


def col(alias, path=None, **flags):
    return {"alias": alias, "path": path or [alias], **flags}


# A root with one many relation (posts) holding one one-relation (author).
JOINED = {
    "present": "__present",
    "columns": [
        col("_id"), col("name"), col("nick"), col("active", bool=True), col("tags", json=True),
        col("p_id", ["posts", "_id"], isArray=True), col("p_title", ["posts", "title"], isArray=True),
        col("a_id", ["posts", "author", "_id"], isArray=True, ones=[False, True]),
        col("a_name", ["posts", "author", "name"], isArray=True, ones=[False, True]),
    ],
}


def row(_id, p_id=None, p_title=None, a_id=None, a_name=None, **root):
    base = {"_id": _id, "name": "n", "nick": None, "active": 1, "tags": "[1,2]", "__present": ",_id,name,"}
    return {**base, **root, "p_id": p_id, "p_title": p_title, "a_id": a_id, "a_name": a_name}


def test_one_to_many_rows_fold_into_one_document(reg):
    rows = [
        row("u1", "p1", "first", "a1", "Ann", name="from first row"),
        row("u1", "p2", "second", name="ignored"),
        row("u2"),
        row("u1", "p1", "first", "a1", "Ann"),
    ]
    assert reg.restore_rows(JOINED, rows) == [
        {"_id": "u1", "name": "from first row", "active": True, "tags": [1, 2],
         "posts": [{"_id": "p1", "title": "first", "author": {"_id": "a1", "name": "Ann"}},
                   {"_id": "p2", "title": "second", "author": None}]},
        {"_id": "u2", "name": "n", "active": True, "tags": [1, 2], "posts": []},
    ]


@pytest.mark.parametrize("present, expected", [
    (",_id,nick,", {"_id": 1, "nick": None}),
    (",_id,", {"_id": 1}),
    (None, {"_id": 1}),
    (5, {"_id": 1}),
])
def test_present_marker_tells_null_from_absent(reg, present, expected):
    shape = {"present": "__present", "columns": [col("_id"), col("nick")]}
    assert reg.restore_rows(shape, [{"_id": 1, "nick": None, "__present": present}]) == [expected]


def test_relation_values_need_always_to_be_written_as_null(reg):
    shape = {"columns": [col("_id"), col("c_id", ["c", "_id"], isArray=True),
                         col("c_x", ["c", "x"], isArray=True), col("c_y", ["c", "y"], isArray=True, always=True)]}
    assert reg.restore_rows(shape, [{"_id": 1, "c_id": 2, "c_x": None, "c_y": None}]) == [
        {"_id": 1, "c": [{"_id": 2, "y": None}]}]


@pytest.mark.parametrize("value, restored", [
    ("1", True), ("0", False), (1, True), (0, False), (1.0, True), ("0.0", False),
    (2, 2), ("yes", "yes"), (True, True), (None, None), ("", ""),
])
def test_bool_columns(reg, value, restored):
    shape = {"columns": [col("b", bool=True, always=True)]}
    assert reg.restore_rows(shape, [{"b": value}]) == [{"b": restored}]


@pytest.mark.parametrize("value, restored", [
    ("[1,2]", [1, 2]), ('{"a":{"b":null}}', {"a": {"b": None}}), ("{bad", "{bad"), ("7", 7),
    ({"already": "parsed"}, {"already": "parsed"}),
])
def test_json_columns(reg, value, restored):
    shape = {"columns": [col("j", json=True)]}
    assert reg.restore_rows(shape, [{"j": value}]) == [{"j": restored}]


def test_children_without_id_are_never_merged(reg):
    shape = {"columns": [col("_id"), col("c_x", ["c", "x"], isArray=True)]}
    rows = [{"_id": 1, "c_x": "same"}, {"_id": 1, "c_x": "same"}]
    assert reg.restore_rows(shape, rows) == [{"_id": 1, "c": [{"x": "same"}, {"x": "same"}]}]


def test_rows_without_id_column_or_value_stay_apart(reg):
    shape = {"columns": [col("_id"), col("x")]}
    rows = [{"x": 1}, {"x": 2}, "not a row", {"_id": None, "x": 3}, {"_id": None, "x": 4}]
    # Rows missing the id alias are groups of their own; null ids group
    # together, and a null without a present marker is left out.
    assert reg.restore_rows(shape, rows) == [{"x": 1}, {"x": 2}, {}, {"x": 3}]


def test_a_statement_without_joins_keeps_every_row(reg, sql_engine):
    """A table without a key may hold one id twice: a read that joins
    nothing returns both rows, as they are stored, instead of folding the
    second into the first."""
    reg.register({"name": "Loose", "collection": "loose_rows", "timestamps": False, "presentMarker": False,
                  "fields": {"_id": "string", "x": "int"}})
    q = sql_engine.quote
    sql_engine.execute(f"DROP TABLE IF EXISTS {q('loose_rows')}")
    sql_engine.execute(f"CREATE TABLE {q('loose_rows')} ({q('_id')} VARCHAR(10), {q('x')} INTEGER)")
    marks = sql_engine.placeholders(2)
    for values in (("a", 1), ("a", 2), ("b", 3)):
        sql_engine.execute(f"INSERT INTO {q('loose_rows')} VALUES ({marks[0]}, {marks[1]})", list(values))
    plan = reg.plan_query("Loose { x }")
    (stmt,) = reg.dialect_translate(sql_engine.backend, plan["commands"][0])["stmts"]
    cur = sql_engine.execute(stmt["text"], stmt["params"])
    docs = reg.restore_rows(stmt["rowShape"], cur.fetchall(), [d[0] for d in cur.description])
    assert sorted((d["_id"], d["x"]) for d in docs) == [("a", 1), ("a", 2), ("b", 3)]
    # A shape of joined rows still folds rows of one id together.
    assert len(reg.restore_rows({"columns": [col("_id"), col("x")]}, [{"_id": "a", "x": 1}, {"_id": "a", "x": 2}])) == 1


@pytest.mark.parametrize("rows, present, expected", [
    # The document has no address: no empty parent object is made.
    ([{"_id": 1, "address_city": None, "__present": ",_id,"}], None, [{"_id": 1}]),
    # It has an address without a city: the parent stays, as a projection would show it.
    ([{"_id": 1, "address_city": None, "__present": ",_id,address,"}], None, [{"_id": 1, "address": {}}]),
    ([{"_id": 1, "address_city": '"Oslo"', "__present": ",_id,address,"}], None,
     [{"_id": 1, "address": {"city": "Oslo"}}]),
    # JSON text null is a stored null; SQL NULL is a missing key.
    ([{"_id": 1, "address_city": "null", "__present": ",_id,address,"}], None,
     [{"_id": 1, "address": {"city": None}}]),
    ([{"_id": 1, "address_city": "1234", "__present": ",_id,address,"}], None,
     [{"_id": 1, "address": {"city": 1234}}]),
])
def test_sub_paths(reg, rows, present, expected):
    shape = {"present": "__present", "columns": [col("_id"), col("address_city", ["address", "city"], json=True)]}
    assert reg.restore_rows(shape, rows) == expected


def test_one_relation_flag_applies_when_ones_is_short(reg):
    shape = {"columns": [col("_id"), col("r_id", ["r", "_id"], isArray=True, one=True)]}
    assert reg.restore_rows(shape, [{"_id": 1, "r_id": None}]) == [{"_id": 1, "r": None}]
    assert reg.restore_rows(shape, [{"_id": 1, "r_id": 5}, {"_id": 1, "r_id": 6}]) == [{"_id": 1, "r": {"_id": 5}}]


@pytest.mark.parametrize("rows", [None, {}, "x", 3])
def test_rows_that_are_not_a_list_restore_to_nothing(reg, rows):
    assert reg.restore_rows({"columns": [col("a")]}, rows) == []


@pytest.mark.parametrize("shape, message", [
    ({}, "rowShape 缺少 columns"),
    ({"columns": {}}, "rowShape 缺少 columns"),
    ({"columns": [{"path": ["a"]}]}, "列缺 alias"),
    ({"columns": [{"alias": "a", "subShape": {"columns": [{}]}}]}, "列缺 alias"),
    (None, "rowShape 缺少 columns"),
])
def test_shape_errors(reg, shape, message):
    with pytest.raises(RuntimeError) as e:
        reg.restore_rows(shape, [])
    assert str(e.value) == message


def test_shape_round_trip_defaults(reg):
    # Read leniently: a non-string path segment is skipped, a non-bool flag is false.
    shape = {"present": "", "columns": [col("a", ["x", 1, "y"], json="yes", always=1)]}
    # The empty present alias reads as none, so the marker column is ignored.
    assert reg.restore_rows(shape, [{"a": None, "__present": ",x,"}]) == [{}]


# ---------------------------------------------------------------- JSON text columns

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
import json  # noqa: E402

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=20,
)


def restored_json(reg, text):
    (doc,) = reg.restore_rows({"columns": [{"alias": "j", "path": ["j"], "json": True, "always": True}]}, [{"j": text}])
    return doc["j"]


@settings(max_examples=200, deadline=None)
@given(value=json_values, ensure_ascii=st.booleans(), indent=st.sampled_from([None, 1]))
def test_json_text_reads_back_as_the_value(value, ensure_ascii, indent):
    import kelvara_py

    text = json.dumps(value, ensure_ascii=ensure_ascii, indent=indent)
    assert restored_json(kelvara_py.Registry(), text) == value


@pytest.mark.parametrize("text, value", [
    ('{"b":1,"a":2,"b":3}', {"a": 2, "b": 3}),
    ('"\\ud83d\\ude00 \\u00e9\\/"', "\U0001F600 é/"),
    ("18446744073709551616", 18446744073709551616.0),
    ("-9223372036854775809", -9223372036854775809.0),
    ("-0", 0),
    ("1E2", 100.0),
    (" [ ] ", []),
])
def test_json_text_edge_values(reg, text, value):
    got = restored_json(reg, text)
    assert got == value and type(got) is type(value)


def test_json_objects_come_back_with_keys_in_byte_order(reg):
    assert list(restored_json(reg, '{"b":1,"a":{"z":1,"_":2},"B":0}')) == ["B", "a", "b"]
    assert list(restored_json(reg, '{"z":1,"_":2}')) == ["_", "z"]


@pytest.mark.parametrize("text", [
    "[1,]", "{'a':1}", "NaN", "[1e400]", '"\\ud800"', '"\\x41"', '"a\tb"', "01", "1.", "tru", "[1] 2",
    "[" * 600 + "]" * 600,
])
def test_text_that_is_not_strict_json_stays_text(reg, text):
    assert restored_json(reg, text) == text


# ---------------------------------------------------------------- row order

# Orders with one to two children (one of them nested) per row.
ORDERS = {
    "present": "__present",
    "columns": [
        col("_id"), col("name"), col("note", json=True),
        col("l_id", ["lines", "_id"], isArray=True), col("l_qty", ["lines", "qty"], isArray=True),
        col("s_id", ["lines", "sku", "_id"], isArray=True, ones=[False, True]),
        col("t_id", ["tags", "_id"], isArray=True),
    ],
}


def order_row(parent, line, sku, tag, serial):
    return {"_id": parent, "name": f"n{serial}", "note": None if serial % 3 else '{"s":%d}' % serial,
            "__present": ",_id,name,note," if serial % 2 else ",_id,", "l_id": line, "l_qty": serial,
            "s_id": sku, "t_id": tag}


@settings(max_examples=60, deadline=None)
@given(picks=st.lists(st.tuples(st.integers(0, 60), st.none() | st.integers(0, 4), st.none() | st.integers(0, 2),
                                st.none() | st.integers(0, 3)), max_size=240),
       seed=st.integers(0, 2**32 - 1))
def test_interleaved_parents_fold_as_if_their_rows_came_together(picks, seed):
    # Documents follow the first row of each parent and children the order of
    # their rows, wherever the rows of other parents come in between.
    import random

    import kelvara_py

    rows = [order_row(p, line, sku, tag, i) for i, (p, line, sku, tag) in enumerate(picks)]
    first = {}
    for r in rows:
        first.setdefault(r["_id"], len(first))
    together = sorted(rows, key=lambda r: first[r["_id"]])  # stable: rows keep their order per parent
    reg = kelvara_py.Registry()
    expected = reg.restore_rows(ORDERS, together)
    assert reg.restore_rows(ORDERS, rows) == expected
    # Runs of one parent's rows split and spread: parents met again late.
    spread = list(rows)
    random.Random(seed).shuffle(spread)
    first = {}
    for r in spread:
        first.setdefault(r["_id"], len(first))
    regrouped = sorted(spread, key=lambda r: first[r["_id"]])
    assert reg.restore_rows(ORDERS, spread) == reg.restore_rows(ORDERS, regrouped)
    assert [doc["_id"] for doc in reg.restore_rows(ORDERS, spread)] == list(first)


# ---------------------------------------------------------------- declared number types


@pytest.mark.parametrize("flags, value, restored", [
    ({"float": True}, 5, 5.0),
    ({"float": True}, -3, -3.0),
    ({"float": True}, 2.5, 2.5),
    # An integer a float cannot hold exactly stays as it is.
    ({"float": True}, 2**53 + 1, 2**53 + 1),
    ({"float": True}, 2**64 - 1, 2**64 - 1),
    ({"int": True}, 5.0, 5),
    ({"int": True}, -0.0, 0),
    # Nothing is rounded away.
    ({"int": True}, 5.5, 5.5),
    ({"int": True}, 1e30, 1e30),
    ({"int": True}, 7, 7),
    # Other values pass through.
    ({"float": True}, True, True),
    ({"float": True}, "5", "5"),
    ({"int": True}, None, None),
    ({}, 5, 5),
    ({}, 5.0, 5.0),
])
def test_number_columns_keep_their_declared_type(reg, flags, value, restored):
    shape = {"columns": [col("x", always=True, **flags)]}
    (doc,) = reg.restore_rows(shape, [{"x": value}])
    assert doc["x"] == restored and type(doc["x"]) is type(restored)


def test_number_type_flags_round_trip_through_a_translated_shape(reg):
    # The shape a translation returns carries the types of the model's fields.
    reg.register({"name": "M", "collection": "m", "timestamps": False,
                  "fields": {"level": "Number", "count": "INT", "name": "string"}})
    cmd = {"kind": "find", "collection": "m", "source": "default", "namespace": None, "filter": {}, "projection": None}
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmts"]
    assert {c["alias"]: (c.get("float", False), c.get("int", False)) for c in stmt["rowShape"]["columns"]} == {
        "_id": (False, False), "level": (True, False), "count": (False, True), "name": (False, False)}
    (doc,) = reg.restore_rows(stmt["rowShape"], [{"_id": "a", "level": 1, "count": 2.0, "name": None}])
    assert doc == {"_id": "a", "level": 1.0, "count": 2}
    assert type(doc["level"]) is float and type(doc["count"]) is int


def test_paths_folded_into_an_object_column_keep_keys_in_byte_order(reg):
    shape = {"columns": [{"alias": "_id", "path": ["_id"]}, {"alias": "m", "path": ["meta"], "json": True},
                         {"alias": "x", "path": ["meta", "b", "c"]}, {"alias": "y", "path": ["meta", "a"]},
                         {"alias": "w", "path": ["meta", "z", "q"]}],
             "present": None}
    rows = [{"_id": 1, "m": '{"z": {"r": 0}, "k": 2}', "x": 5, "y": 7, "w": 8}]
    (doc,) = reg.restore_rows(shape, rows)
    assert doc == {"_id": 1, "meta": {"a": 7, "b": {"c": 5}, "k": 2, "z": {"q": 8, "r": 0}}}
    assert list(doc["meta"]) == ["a", "b", "k", "z"] and list(doc["meta"]["z"]) == ["q", "r"]


def test_tuple_rows_fold_with_the_cursors_column_names(sql_engine):
    """A host hands cursor.fetchall() over as it is, with the names of
    cursor.description, and gets what dict rows give."""
    import kelvara_py
    from blog_fixture import DATA, MODELS, register

    reg = register(kelvara_py.Registry())
    for defn in MODELS:
        sql_engine.create(defn, DATA[defn["collection"]])
    plan = reg.plan_query("User { name, profile, posts { title, meta, comments { body } } }", {}, None)
    (stmt,) = reg.dialect_translate(sql_engine.backend, plan["commands"][0])["stmts"]
    cur = sql_engine.execute(stmt["text"], stmt["params"])
    names = [d[0] for d in cur.description]
    rows = cur.fetchall()
    as_dicts = reg.restore_rows(stmt["rowShape"], [dict(zip(names, r)) for r in rows])
    assert reg.restore_rows(stmt["rowShape"], rows, names) == as_dicts
    assert reg.restore_rows(stmt["rowShape"], [list(r) for r in rows], tuple(names)) == as_dicts
    assert [d["name"] for d in as_dicts] == ["Ann", "Bob", "Cy", "Dee"]


def test_tuple_rows_need_their_column_names(reg):
    shape = {"columns": [{"alias": "_id", "path": ["_id"]}, {"alias": "a", "path": ["a"]}], "present": None}
    with pytest.raises(TypeError, match="columns"):
        reg.restore_rows(shape, [(1, 2)])
    # A column the statement did not return is a missing value.
    assert reg.restore_rows(shape, [(1,)], ["_id"]) == [{"_id": 1}]


@pytest.mark.parametrize("value, restored", [
    (Decimal("40"), 40),
    (Decimal("-3.000"), -3),
    (Decimal("2.5"), 2.5),
    (Decimal("NaN"), None),
    (Decimal("-Infinity"), None),
])
def test_decimal_values_come_back_as_numbers(reg, value, restored):
    """PostgreSQL and MySQL sum integers into DECIMAL: a host hands the
    driver's Decimal over and reads an int (or a float) back."""
    shape = {"columns": [col("_id"), col("total", always=True)], "present": None}
    for rows, columns in (([("a", value)], ["_id", "total"]), ([{"_id": "a", "total": value}], None)):
        (doc,) = reg.restore_rows(shape, rows, columns)
        assert doc["total"] == restored and type(doc["total"]) is type(restored)
