"""Insert, update and delete translation: whole statements per backend."""

import pytest

import kelvara_py

LOC = {"source": "default", "namespace": None}


@pytest.fixture
def reg():
    reg = kelvara_py.Registry()
    reg.register(
        {
            "name": "Person",
            "collection": "people",
            "timestamps": False,
            "fields": {"name": "string", "tags": "array", "meta": "object", "n": "int", "ok": "boolean"},
        }
    )
    reg.register(
        {
            "name": "Counter",
            "collection": "counters",
            "timestamps": False,
            "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "label": "string"},
        }
    )
    return reg


def stmts(reg, backend, cmd):
    return [(s["text"], s["params"]) for s in reg.dialect_translate(backend, {**LOC, **cmd})["stmts"]]


def test_insert_one_whole(reg):
    cmd = {"kind": "insertOne", "collection": "people", "doc": {"_id": "u1", "name": "Ann", "tags": ["a"], "x": 1}}
    assert stmts(reg, "mysql", cmd) == [
        ("INSERT INTO `people` (`_id`, `name`, `tags`, `__present`) VALUES (?, ?, ?, ?)",
         ["u1", "Ann", '["a"]', ",_id,name,tags,"])
    ]
    assert stmts(reg, "postgres", cmd)[0][0] == (
        'INSERT INTO "people" ("_id", "name", "tags", "__present") VALUES ($1, $2, $3, $4)'
    )


def test_insert_null_field_is_listed_present_but_not_written(reg):
    cmd = {"kind": "insertOne", "collection": "people", "doc": {"_id": "u1", "name": None}}
    assert stmts(reg, "sqlite", cmd) == [
        ('INSERT INTO "people" ("_id", "__present") VALUES (?, ?)', ["u1", ",_id,name,"])
    ]


@pytest.mark.parametrize(
    "backend, doc, expected",
    [
        ("sqlite", {}, [('INSERT INTO "counters" ("__present") VALUES (?) RETURNING "_id"', [",,"])]),
        ("postgres", {"label": "a"},
         [('INSERT INTO "counters" ("label", "__present") VALUES ($1, $2) RETURNING "_id"', ["a", ",label,"])]),
        ("mysql", {}, [("INSERT INTO `counters` (`__present`) VALUES (?)", [",,"]),
                       ("SELECT LAST_INSERT_ID() AS `_id`", [])]),
        ("sqlite", {"_id": 5}, [('INSERT INTO "counters" ("_id", "__present") VALUES (?, ?)', [5, ",_id,"])]),
    ],
)
def test_auto_increment_insert_yields_the_new_id(reg, backend, doc, expected):
    cmd = {**LOC, "kind": "insertOne", "collection": "counters", "doc": doc}
    assert stmts(reg, backend, cmd) == expected
    first = reg.dialect_translate(backend, cmd)["stmts"][0]
    assert first["returning"] == (["_id"] if "RETURNING" in first["text"] else [])


@pytest.mark.parametrize(
    "backend, text",
    [
        ("mysql", "INSERT INTO `people` (`_id`, `meta`, `n`, `name`, `ok`, `tags`, `__present`) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?, ?) "
                  "ON DUPLICATE KEY UPDATE `meta` = VALUES(`meta`), `n` = VALUES(`n`), `name` = VALUES(`name`), "
                  "`ok` = VALUES(`ok`), `tags` = VALUES(`tags`), `__present` = VALUES(`__present`)"),
        ("postgres", 'INSERT INTO "people" ("_id", "meta", "n", "name", "ok", "tags", "__present") VALUES '
                     '($1, $2, $3, $4, $5, $6, $7), ($8, $9, $10, $11, $12, $13, $14) '
                     'ON CONFLICT ("_id") DO UPDATE SET "meta" = EXCLUDED."meta", "n" = EXCLUDED."n", '
                     '"name" = EXCLUDED."name", "ok" = EXCLUDED."ok", "tags" = EXCLUDED."tags", '
                     '"__present" = EXCLUDED."__present"'),
        ("sqlite", 'INSERT OR REPLACE INTO "people" ("_id", "meta", "n", "name", "ok", "tags", "__present") VALUES '
                   '(?, ?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?, ?)'),
    ],
)
def test_insert_many_overwrite(reg, backend, text):
    # A replaced row keeps nothing of the old one: every column is written.
    cmd = {"kind": "insertMany", "collection": "people", "upsertById": True,
           "docs": [{"_id": "a", "name": "A"}, {"_id": "b", "n": 2}]}
    assert stmts(reg, backend, cmd) == [(text, ["a", None, None, "A", None, None, ",_id,name,",
                                                "b", None, 2, None, None, None, ",_id,n,"])]
    plain = stmts(reg, backend, {**cmd, "upsertById": 1})[0][0]
    assert plain.startswith("INSERT INTO ") and "CONFLICT" not in plain and "DUPLICATE" not in plain
    assert "`meta`" not in plain and '"meta"' not in plain


@pytest.mark.parametrize(
    "docs, message",
    [(None, "^insertMany 无文档$"), ([], "^insertMany 无文档$"), ([{"x": 1}, {"name": None}], "^insertMany 无标量可写字段$")],
)
def test_insert_many_refusals(reg, docs, message):
    cmd = {"kind": "insertMany", "collection": "people", "docs": docs}
    with pytest.raises(RuntimeError, match=message):
        reg.dialect_translate("sqlite", {**LOC, **cmd})


def test_update_many_assignments_and_marker(reg):
    cmd = {"kind": "updateMany", "collection": "people", "filter": {"_id": "k"},
           "update": {"$inc": {"n": 2}, "$set": {"name": "x", "tags": ["a"], "meta": None}, "$unset": {"ok": ""}}}
    assert stmts(reg, "postgres", cmd) == [(
        'UPDATE "people" AS t SET "n" = COALESCE("n", 0) + $1, "name" = $2, "tags" = $3, "ok" = NULL, '
        '"__present" = REPLACE(REPLACE(REPLACE(REPLACE(COALESCE("__present", \',\'), \',ok,\', \',\'), '
        "',n,', ',') || ',n,', ',name,', ',') || ',name,', ',tags,', ',') || ',tags,' "
        'WHERE t."_id" = $4',
        [2, "x", '["a"]', "k"],
    )]
    mysql = stmts(reg, "mysql", {**cmd, "update": {"$unset": {"ok": ""}}, "filter": {}})
    assert mysql == [("UPDATE `people` AS t SET `ok` = NULL, `__present` = REPLACE(COALESCE(`__present`, ','), ',ok,', ',')", [])]


@pytest.mark.parametrize(
    "update, message",
    [
        ({}, "^没有提供要更新的字段$"),
        # Paths are written only inside "object" fields; anything else is refused, not dropped.
        ({"$set": {"tags.0": 1}}, '^SQL 后端无法更新路径 "tags.0"'),
        ({"$unset": {"name.first": ""}}, '^SQL 后端无法更新路径 "name.first"'),
        ({"$set": {"undeclared.a": 1}}, '^SQL 后端无法更新路径 "undeclared.a"'),
        ({"$set": {"meta..a": 1}}, '^SQL 后端无法更新路径 "meta..a"'),
        ({"$set": {"meta": {}}, "$unset": {"meta.a": ""}}, '^更新路径冲突："meta" 与 "meta.a"'),
        ({"$set": {"meta.a": 1, "meta.a.b": 2}}, '^更新路径冲突："meta.a" 与 "meta.a.b"'),
        ({"$inc": {"n": 1}, "$set": {"n": 2}}, '^更新路径冲突："n" 与 "n"'),
        ({"$set": 5}, r"^translate: 操作符 \$set 的值必须是对象$"),
        ({"$set": {"name": None}}, "^没有提供要更新的字段$"),
        ([], "^update 必须是对象$"),
        ({"$push": {"tags": 1}}, r"^translate: 不支持的操作符 \$push（写路径仅支持 \$set/\$inc/\$unset）$"),
        ({"$inc": {"tags": 1}}, '^SQL 后端不支持对 object/array 字段 "tags" 执行'),
        ({"$set": {"a,b": 1}}, "含逗号"),
    ],
)
def test_update_refusals(reg, update, message):
    with pytest.raises(RuntimeError, match=message):
        reg.dialect_translate("sqlite", {**LOC, "kind": "updateMany", "collection": "people", "update": update})


@pytest.mark.parametrize("backend", ["mysql", "postgres", "sqlite"])
def test_marker_names_cannot_break_the_statement(reg, backend):
    # A data key reaches the marker's string literal: quotes and backslashes
    # stay inside it, whatever the backend reads as an escape.
    key = "x') || \"name\" = ('pwn\\"
    cmd = {"kind": "updateMany", "collection": "people", "filter": {}, "update": {"$set": {key: 1}}}
    (text, params), = stmts(reg, backend, cmd)
    marker = text.split("__present", 1)[1]
    if backend == "mysql":
        assert "',x'') || \"name\" = (''pwn\\\\,'" in marker
    else:
        assert "',x'') || \"name\" = (''pwn\\,'" in marker


@pytest.mark.parametrize(
    "backend, expected",
    [
        ("postgres", [(
            'UPDATE "people" AS t SET "name" = $1, "__present" = REPLACE(COALESCE("__present", \',\'), \',name,\', \',\') '
            "|| ',name,' WHERE t.\"_id\" IN (SELECT t.\"_id\" FROM \"people\" AS t WHERE t.\"n\" = $2 LIMIT 1) "
            'RETURNING "_id", "meta", "n", "name", "ok", "tags", "__present"',
            ["x", 1],
        )]),
        ("mysql", [
            ("SET @__kelvara_one = NULL", []),
            ("UPDATE `people` AS t SET `name` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',name,', ','), "
             "',name,'), `_id` = (@__kelvara_one := t.`_id`) WHERE t.`_id` = (SELECT __one FROM (SELECT t.`_id` AS __one "
             "FROM `people` AS t WHERE t.`n` = ? LIMIT 1) AS __pick)", ["x", 1]),
            ("SELECT t.`_id`, t.`meta`, t.`n`, t.`name`, t.`ok`, t.`tags`, t.`__present` FROM `people` t "
             "WHERE t.`_id` = @__kelvara_one", []),
        ]),
    ],
)
def test_find_one_and_update_changes_one_row(reg, backend, expected):
    cmd = {"kind": "findOneAndUpdate", "collection": "people", "filter": {"n": 1}, "update": {"$set": {"name": "x"}},
           "options": {"returnDocument": "after"}}
    assert stmts(reg, backend, cmd) == expected
    shape = reg.dialect_translate(backend, {**LOC, **cmd})["stmts"][-1]["rowShape"]
    assert shape["present"] == "__present"
    assert [(c["alias"], c["json"], c["bool"]) for c in shape["columns"]] == [
        ("_id", False, False), ("meta", True, False), ("n", False, False), ("name", False, False),
        ("ok", False, True), ("tags", True, False)]


def test_delete_many(reg):
    assert stmts(reg, "sqlite", {"kind": "deleteMany", "collection": "people"}) == [('DELETE FROM "people" AS t', [])]
    assert stmts(reg, "postgres", {"kind": "deleteMany", "collection": "people", "filter": {"name": "a"}}) == [
        ('DELETE FROM "people" AS t WHERE t."name" = $1', ["a"])
    ]
