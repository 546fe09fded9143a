"""schema_from_rows and merge_schema: definitions from catalogue rows, and overlays."""

import pytest

ORDERS_ROWS = {
    "tables": [{"name": "users"}, {"name": "orders", "namespace": "shop"}],
    "columns": [
        {"table": "orders", "name": "id", "type": "integer", "notnull": 0, "pk": 1},
        {"table": "orders", "name": "user_id", "type": "INTEGER", "notnull": 1, "pk": 0},
        {"table": "orders", "name": "meta", "type": "json", "notnull": 0, "pk": 0},
        {"table": "users", "name": "id", "type": "text", "notnull": 1, "pk": 1},
    ],
    "fks": [{"table": "orders", "column": "user_id", "refTable": "users", "refColumn": "id"}],
    "indexes": [{"table": "orders", "name": "ix"}],
}


def test_drafts_with_relations_both_ways(reg):
    # A table Kelvara did not make says where its id is and that it has no
    # present marker; relations through a key name the document's "_id".
    assert reg.schema_from_rows(ORDERS_ROWS, "sqlite") == [
        {
            "collection": "orders", "idColumn": "id", "idPrefix": "", "name": "orders", "namespace": "shop",
            "presentMarker": False, "timestamps": False,
            "fields": {
                "_id": {"required": True, "type": "int"},
                "meta": {"required": False, "type": "object"},
                "user_id": {"required": True, "type": "int"},
            },
            "relations": {"users": {"foreignField": "_id", "localField": "user_id", "model": "users", "type": "one"}},
        },
        {
            "collection": "users", "idColumn": "id", "idPrefix": "", "name": "users", "presentMarker": False,
            "timestamps": False,
            "fields": {"_id": {"required": True, "type": "string"}},
            "relations": {"orders": {"foreignField": "user_id", "localField": "_id", "model": "orders", "type": "many"}},
        },
    ]
    # the backend is checked, but the drafts are the same for all three
    assert reg.schema_from_rows(ORDERS_ROWS, "mysql") == reg.schema_from_rows(ORDERS_ROWS, "pg")
    with pytest.raises(RuntimeError, match="^不支持的后端: oracle$"):
        reg.schema_from_rows(ORDERS_ROWS, "oracle")


@pytest.mark.parametrize(
    "name, type_, field_type",
    [
        ("a", "TINYINT(1)", "int"), ("a", "bigint", "int"), ("a", "POINT", "number"),
        ("a", "INTERVAL", "number"), ("a", "numeric(10,2)", "number"), ("a", "double precision", "number"),
        ("a", "boolean", "boolean"), ("a", "DATETIME", "date"), ("a", "timestamp with time zone", "date"),
        ("a", "jsonb", "object"), ("a", "ARRAY", "array"),
        ("tags_list", "TEXT", "array"), ("x_object", "TEXT", "object"), ("a", "", "string"), ("a", 5, "string"),
        ("a", "varchar(20)", "string"),
    ],
)
def test_column_types(reg, name, type_, field_type):
    rows = {"tables": [{"name": "t"}], "columns": [{"table": "t", "name": name, "type": type_}]}
    assert reg.schema_from_rows(rows, "sqlite")[0]["fields"][name]["type"] == field_type


@pytest.mark.parametrize(
    "column, field, spec",
    [
        ({"name": "id", "pk": 1, "notnull": 0}, "_id", {"required": True, "type": "string"}),
        ({"name": "id", "pk": 1, "type": "INTEGER"}, "_id", {"required": True, "type": "int"}),
        ({"name": "id", "pk": True, "notnull": 0}, "id", {"required": False, "type": "string"}),
        ({"name": "n", "notnull": -1}, "n", {"required": True, "type": "string"}),
        ({"name": "n", "notnull": 1.0}, "n", {"required": False, "type": "string"}),
        ({"notnull": 1}, "", {"required": True, "type": "string"}),
    ],
)
def test_column_flags(reg, column, field, spec):
    rows = {"tables": [{"name": "t"}], "columns": [dict(column, table="t")]}
    assert reg.schema_from_rows(rows, "sqlite")[0]["fields"] == {field: spec}


def test_malformed_rows_are_skipped(reg):
    assert reg.schema_from_rows({}, "sqlite") == []
    assert reg.schema_from_rows({"tables": "x", "columns": [{"table": "t", "name": "a"}]}, "sqlite") == []
    rows = {"tables": [{"name": 1}, {"name": "b"}, {"name": "a", "namespace": ""}],
            "columns": [{"table": 1, "name": "x"}],
            "fks": [{"table": "b", "column": "a_id", "refTable": "a"}, {"table": "b", "column": "", "refTable": "a"},
                    {"table": "b", "column": "z", "refTable": "zz"}]}
    a, b = reg.schema_from_rows(rows, "sqlite")
    assert (a["name"], b["name"]) == ("a", "b") and "namespace" not in a
    assert a["relations"] == {"b": {"foreignField": "a_id", "localField": "_id", "model": "b", "type": "many"}}
    assert b["relations"] == {
        "a": {"foreignField": "_id", "localField": "a_id", "model": "a", "type": "one"},
        "zz": {"foreignField": "_id", "localField": "z", "model": "zz", "type": "one"},
    }


def test_two_foreign_keys_to_one_table_both_survive(reg):
    rows = {
        "tables": [{"name": "docs"}, {"name": "users"}],
        "fks": [
            {"table": "docs", "column": "created_by", "refTable": "users", "refColumn": "id"},
            {"table": "docs", "column": "updated_by", "refTable": "users", "refColumn": "id"},
        ],
    }
    docs, users = reg.schema_from_rows(rows, "postgres")
    assert docs["relations"] == {
        "users_created_by": {"foreignField": "id", "localField": "created_by", "model": "users", "type": "one"},
        "users_updated_by": {"foreignField": "id", "localField": "updated_by", "model": "users", "type": "one"},
    }
    assert users["relations"] == {
        "docs_created_by": {"foreignField": "created_by", "localField": "id", "model": "docs", "type": "many"},
        "docs_updated_by": {"foreignField": "updated_by", "localField": "id", "model": "docs", "type": "many"},
    }


def test_self_and_mutual_references_keep_both_directions(reg):
    rows = {
        "tables": [{"name": "emp"}, {"name": "a"}, {"name": "b"}],
        "fks": [
            {"table": "emp", "column": "boss_id", "refTable": "emp", "refColumn": "id"},
            {"table": "a", "column": "b_id", "refTable": "b", "refColumn": "id"},
            {"table": "b", "column": "a_id", "refTable": "a", "refColumn": "id"},
        ],
    }
    a, b, emp = reg.schema_from_rows(rows, "sqlite")
    assert emp["relations"] == {
        "emp": {"foreignField": "id", "localField": "boss_id", "model": "emp", "type": "one"},
        "emp_rev": {"foreignField": "boss_id", "localField": "id", "model": "emp", "type": "many"},
    }
    assert set(a["relations"]) == {"b", "b_rev"} and set(b["relations"]) == {"a", "a_rev"}
    assert a["relations"]["b"]["type"] == "one" and a["relations"]["b_rev"]["type"] == "many"


def test_drafts_register(reg):
    for d in reg.schema_from_rows(ORDERS_ROWS, "sqlite"):
        reg.register(d)
    assert reg.has("orders") and reg.has("users")


BASE = [{"name": "P", "fields": {"_id": {"type": "string"}, "title": {"type": "string"}, "age": {"type": "string"}},
         "relations": {"r": {"model": "Q"}}, "timestamps": False}]


def test_overlay_replaces_specs_whole_and_top_level_members(reg):
    overlay = [{"name": "P", "fields": {"age": {"type": "number", "read": ["admin"]}, "new": {"required": True}},
                "relations": {"s": {"model": "S"}}, "idPrefix": "p_", "read": None, "computes": {"c": {"fn": True}},
                "indexes": [["age"]], "collection": "people", "timestamps": True, "namespace": "x", "other": 1}]
    assert reg.merge_schema(BASE, overlay) == [{
        "name": "P", "collection": "people", "idPrefix": "p_", "read": None, "timestamps": False,
        "computes": {"c": {"fn": True}}, "indexes": [["age"]],
        "fields": {"_id": {"type": "string"}, "title": {"type": "string"}, "age": {"type": "number", "read": ["admin"]},
                   "new": {"required": True}},
        "relations": {"r": {"model": "Q"}, "s": {"model": "S"}},
    }]


def test_overlay_matching(reg):
    assert reg.merge_schema([], []) == []
    assert reg.merge_schema("x", [{"name": "A"}]) == [{"name": "A"}]
    first, second = {"name": "P", "idPrefix": "1"}, {"name": "P", "idPrefix": "2"}
    got = reg.merge_schema([{"name": "P"}, {"name": "P", "x": 1}], [first, second, {"name": "Z", "fields": 1}])
    assert got == [{"name": "P", "idPrefix": "1"}, {"name": "P", "x": 1, "idPrefix": "1"}, {"name": "Z", "fields": 1}]
    # an overlay "fields" that is not an object leaves the base alone
    assert reg.merge_schema(BASE, [{"name": "P", "fields": ["age"]}]) == BASE


def test_overlay_fields_reach_a_base_without_fields(reg):
    assert reg.merge_schema([{"name": "P"}], [{"name": "P", "fields": {"a": "string"}}]) == [
        {"name": "P", "fields": {"a": "string"}}
    ]


@pytest.mark.parametrize("overlay", [[], [{"name": "P"}], [{"name": "P", "fields": ["age"]}]])
def test_a_base_map_that_is_no_object_is_read_as_empty(reg, overlay):
    # Registered as it stood, the definition would carry a value the
    # registry cannot read; the merge reads it as an empty map instead.
    got = reg.merge_schema([{"name": "P", "fields": 5, "relations": "x"}], overlay)
    assert got == [{"name": "P", "fields": 5, "relations": "x"}] if not overlay else [{"name": "P", "fields": {}, "relations": {}}]


def test_a_table_with_the_present_marker_keeps_it_out_of_its_fields(reg):
    rows = {"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "_id", "pk": 1, "type": "TEXT"},
                                                   {"table": "t", "name": "__present", "type": "TEXT"}]}
    (draft,) = reg.schema_from_rows(rows, "sqlite")
    assert list(draft["fields"]) == ["_id"] and "presentMarker" not in draft and "idColumn" not in draft
