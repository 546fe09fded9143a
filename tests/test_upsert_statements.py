"""Upsert translation: one INSERT with a conflict clause per backend, the
conflict keys from the condition, the present marker kept by both branches,
and the guard that confines the update branch."""

import pytest

import kelvara_py

PEOPLE = {"name": "Person", "collection": "people", "idPrefix": "u",
          "fields": {"name": "string", "code": "string", "tags": "array", "createdBy": "string"}}


@pytest.fixture
def preg():
    reg = kelvara_py.Registry()
    reg.register(PEOPLE)
    return reg


def upsert(flt, update):
    return {"kind": "findOneAndUpdate", "collection": "people", "source": "default", "namespace": None,
            "filter": flt, "update": update, "options": {"returnDocument": "after", "upsert": True}}


def stmts(reg, backend, flt, update):
    return reg.dialect_translate(backend, upsert(flt, update))["stmts"]


def test_postgres_upsert_takes_the_first_alternative_as_keys(preg):
    (s,) = stmts(preg, "postgres", {"$or": [{"_id": "u1"}, {"code": "c1"}]}, {"$set": {"name": "Ann"}})
    assert s["text"].startswith(
        'INSERT INTO "people" ("_id", "name", "__present") VALUES ($1, $2, $3) ON CONFLICT ("_id") DO UPDATE SET '
        '"name" = $4, "__present" = ')
    assert '"people"."__present"' in s["text"] and " RETURNING " in s["text"]
    assert s["params"] == ["u1", "Ann", ",_id,name,", "Ann"]


def test_mysql_upsert_reads_back_through_its_keys_only(preg):
    write, read = stmts(preg, "mysql", {"$or": [{"_id": "u1"}, {"code": "c1"}]},
                        {"$set": {"name": "Ann"}, "$setOnInsert": {"createdBy": "x"}})
    assert " ON DUPLICATE KEY UPDATE `name` = ?, `__present` = " in write["text"]
    assert write["params"][:4] == ["u1", "x", "Ann", ",_id,createdBy,name,"]
    assert read["params"] == ["u1"] and read["text"].endswith(" WHERE t.`_id` = ?")


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_guarded_update_branch(preg, backend):
    flt = {"$and": [{"_id": "u1"}, {"createdBy": "alice"}]}
    out = stmts(preg, backend, flt, {"$set": {"name": "Ann"}, "$setOnInsert": {"createdBy": "alice"}})
    text = " ".join(s["text"] for s in out)
    params = [p for s in out for p in s["params"]]
    assert params.count("alice") >= 2 and "u1" in params
    if backend == "mysql":
        reset, write, read = out
        assert reset["text"].startswith("SET @") and "IF((@" in write["text"] and "IS NULL OR" in read["text"]
        # The guard is judged before the assignments it precedes change the row.
        assert write["params"] == ["u1", "alice", "Ann", ",_id,createdBy,name,", "alice", "Ann"]
    else:
        assert " DO UPDATE SET " in text and " WHERE " in text.split(" DO UPDATE SET ")[1]


@pytest.mark.parametrize(("flt", "update", "message"), [
    ("x", {"$set": {"name": "a"}}, "upsert 需要条件对象"),
    ({"_id": {"$in": ["a"]}}, {"$set": {"name": "a"}}, "upsert 条件 _id 需为等值（唯一键）条件"),
    ({"tags": ["a"]}, {"$set": {"name": "a"}}, "upsert 需要唯一键条件"),
    ({"_id": "u1"}, {"$setOnInsert": {"name": "a"}}, "upsert 无冲突更新字段"),
    ({"_id": "u1"}, {"$set": {"name": None}}, "upsert 无冲突更新字段"),
    # What a branch cannot write is refused, not left out.
    ({"_id": "u1"}, {"$set": {"name.first": "a"}}, 'upsert 无法写入路径 "name.first"'),
    ({"_id": "u1"}, {"$set": {"name": "a"}, "$unset": {"tags.0": ""}}, 'SQL 后端无法更新路径 "tags.0"'),
    ({"_id": "u1"}, {"$set": {"name": "a"}, "$rename": {"code": "c"}}, r"translate: 不支持的操作符 \$rename"),
])
def test_upsert_refusals(preg, flt, update, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        stmts(preg, "sqlite", flt, update)
