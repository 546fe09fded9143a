"""dialect_translate: whole statements for find and count, filters, refusals.

Statements are asserted whole (text and params) so that key order and
placeholder numbering are covered by the same assertion. Execution on the
real engines is in test_sql_execution.py.
"""

import pytest

USERS = {
    "name": "User",
    "collection": "users",
    "fields": {
        "name": "string",
        "age": "int",
        "price": "number",
        "nick": "string",
        "active": "Boolean",
        "tags": {"type": "array"},
        "address": {"type": "object"},
        "meta": {"type": "Object"},
    },
    "computes": {"label": {"type": "string", "fn": True}},
}


@pytest.fixture
def users(reg):
    reg.register(USERS)
    return reg


def find(filter=None, projection=None, kind="find", **extra):
    return {"kind": kind, "collection": "users", "source": "default", "namespace": None,
            "filter": filter, "projection": projection, **extra}


def stmt(reg, backend, cmd):
    out = reg.dialect_translate(backend, cmd)
    (s,) = out["stmts"]
    return s


def where(reg, backend, filter):
    """The WHERE part and params of a count over `filter`."""
    s = stmt(reg, backend, find(filter, kind="countDocuments"))
    head = 'SELECT COUNT(*) FROM `users` t' if backend == "mysql" else 'SELECT COUNT(*) FROM "users" t'
    assert s["text"].startswith(head)
    return s["text"][len(head) + len(" WHERE "):], s["params"]


class TestBackendsAndDispatch:
    @pytest.mark.parametrize("name, canonical", [("PostgreSQL", "postgres"), ("PG", "postgres"), ("pg", "postgres"),
                                                 ("MySQL", "mysql"), ("SQLITE", "sqlite")])
    def test_backend_names(self, users, name, canonical):
        assert users.dialect_translate(name, find())["backend"] == canonical

    def test_unknown_backend_is_quoted_as_given(self, users):
        with pytest.raises(RuntimeError, match="^不支持的后端: Maria$"):
            users.dialect_translate("Maria", find())

    @pytest.mark.parametrize("cmd, kind", [
        ({"kind": "upsert", "collection": "users"}, "upsert"),
        ({"collection": "users"}, ""),
        ({"kind": 3, "collection": "users"}, ""),
    ])
    def test_kinds_without_translator(self, users, cmd, kind):
        with pytest.raises(RuntimeError) as e:
            users.dialect_translate("sqlite", cmd)
        assert str(e.value) == f"translate: 未支持的命令 kind = {kind}"

    def test_unknown_location_fails_with_the_lookup_error(self, users):
        with pytest.raises(RuntimeError, match="nowhere"):
            users.dialect_translate("sqlite", {**find(), "collection": "nowhere"})

    def test_result_object(self, users):
        out = users.dialect_translate("sqlite", find(kind="countDocuments"))
        assert out == {"backend": "sqlite", "unsupported": [], "warnings": [], "stmts": [{
            "text": 'SELECT COUNT(*) FROM "users" t', "params": [], "returning": [], "isWrite": False,
            "rowShape": {"columns": [], "present": ""}}]}

    @pytest.mark.parametrize("backend, table", [("mysql", "`tenant``1`.`users`"), ("postgres", '"tenant""1"."users"')])
    def test_command_namespace_qualifies_the_table(self, reg, backend, table):
        reg.register({**USERS, "namespace": 'tenant"1' if backend == "postgres" else "tenant`1"})
        cmd = find(kind="countDocuments", namespace='tenant"1' if backend == "postgres" else "tenant`1")
        assert stmt(reg, backend, cmd)["text"] == f"SELECT COUNT(*) FROM {table} t"


def col(alias, path=None, **flags):
    out = {"alias": alias, "path": path or [alias], "always": False, "bool": False, "isArray": False,
           "json": False, "one": False, "ones": [], "subShape": None}
    out.update(flags)
    return out


class TestFind:
    def test_projection_with_json_column_on_mysql(self, users):
        s = stmt(users, "mysql", find(None, {"name": 1, "tags": 1}))
        assert s == {
            # The marker is read only where a selected value is NULL (the id,
            # the table's key, never is).
            "text": "SELECT t.`_id`, t.`name`, t.`tags`, CASE WHEN t.`name` IS NULL OR t.`tags` IS NULL "
                    "THEN t.__present END AS __present FROM `users` t",
            "params": [], "returning": [], "isWrite": False,
            # Nothing joined: each row is one document, not grouped by id.
            "rowShape": {"columns": [col("_id"), col("name"), col("tags", json=True)], "present": "__present",
                         "rowPerDocument": True}}

    def test_json_sub_path_projection_on_postgres(self, users):
        s = stmt(users, "postgres", find({"age": {"$gt": 3}}, {"address.city": True, "active": 1}))
        # The JSON text of the value, so that numbers and stored nulls survive.
        assert s["text"] == ('SELECT t."_id", t."active", (t."address" #> \'{city}\')::text AS "address_city", '
                             'CASE WHEN t."active" IS NULL OR (t."address" #> \'{city}\')::text '
                             'IS NULL THEN t.__present END AS __present FROM "users" t WHERE t."age" > $1')
        assert s["params"] == [3]
        assert s["rowShape"]["columns"] == [col("_id"), col("active", bool=True),
                                            col("address_city", ["address", "city"], json=True)]

    @pytest.mark.parametrize("projection, names", [
        ({"_id": 0, "name": 1}, ["name"]),
        ({"_id": False, "name": 1, "nick": 2}, ["name", "nick"]),
        # Only true and non-zero integers include a key.
        ({"name": 1.0, "nick": "yes", "age": [1], "price": True}, ["_id", "price"]),
        # A computed field is supplied by post-processing.
        ({"label": 1, "name": 1}, ["_id", "name"]),
    ])
    def test_projection_fields(self, users, projection, names):
        s = stmt(users, "sqlite", find(None, projection))
        assert [c["alias"] for c in s["rowShape"]["columns"]] == names

    @pytest.mark.parametrize("projection", [None, {}, {"_id": 0}, {"name": 0}])
    def test_no_included_key_selects_every_declared_field(self, users, projection):
        s = stmt(users, "sqlite", find(None, projection))
        aliases = {c["alias"] for c in s["rowShape"]["columns"]}
        declared = set(USERS["fields"]) | {"createdAt", "updatedAt"}
        assert aliases == declared | ({"_id"} if projection != {"_id": 0} else set())
        assert s["text"].endswith('THEN t.__present END AS __present FROM "users" t')

    def test_find_one_is_the_find_statement(self, users):
        f = {"name": "a"}
        assert stmt(users, "postgres", find(f, kind="findOne")) == stmt(users, "postgres", find(f))

    def test_count_on_sqlite(self, users):
        assert stmt(users, "sqlite", find({"nick": {"$exists": False}}, kind="countDocuments")) == {
            "text": 'SELECT COUNT(*) FROM "users" t WHERE NOT (COALESCE(t.__present, \',\') LIKE \'%,nick,%\')',
            "params": [], "returning": [], "isWrite": False, "rowShape": {"columns": [], "present": ""}}


class TestFilter:
    @pytest.mark.parametrize("backend, filter, sql, params", [
        ("postgres", {"age": {"$gt": 3, "$lt": 9}}, '(t."age" > $1 AND t."age" < $2)', [3, 9]),
        ("postgres", {"price": 1.5}, 't."price" = CAST($1 AS double precision)', [1.5]),
        ("postgres", {"price": 2}, 't."price" = $1', [2]),
        # Null matches a missing field too: a plain column holds NULL for both.
        ("mysql", {"nick": None}, "t.`nick` IS NULL", []),
        ("sqlite", {"nick": {"$ne": None}}, 'NOT (t."nick" IS NULL)', []),
        # Negations match where the comparison is NULL (a missing field).
        ("sqlite", {"nick": {"$ne": "x"}}, 'NOT COALESCE(t."nick" = ?, FALSE)', ["x"]),
        ("postgres", {"age": {"$in": [1, 2], "$nin": [3]}},
         '(t."age" IN ($1, $2) AND NOT COALESCE(t."age" IN ($3), FALSE))', [1, 2, 3]),
        ("mysql", {"age": {"$in": []}}, "1 = 0", []),
        ("mysql", {"age": {"$nin": []}}, "1 = 1", []),
        ("postgres", {"age": {"$not": {"$gte": 4}}}, 'NOT COALESCE(t."age" >= $1, FALSE)', [4]),
        ("postgres", {"age": {"$not": {}}}, None, []),
        ("sqlite", {"age": {"$gte": None}}, 't."age" IS NULL', []),
        ("sqlite", {"age": {"$gt": None}}, "1 = 0", []),
        # A value of another type than the column's never matches.
        ("postgres", {"age": {"$in": ["1", 2, True, None]}}, '(t."age" IN ($1) OR t."age" IS NULL)', [2]),
        ("mysql", {"nick": {"$exists": 1}}, "COALESCE(t.__present, ',') LIKE '%,nick,%'", []),
    ])
    def test_operators(self, users, backend, filter, sql, params):
        s = stmt(users, backend, find(filter, kind="countDocuments"))
        if sql is None:
            assert "WHERE" not in s["text"]
        else:
            text, got = where(users, backend, filter)
            assert (text, got) == (sql, params)

    def test_logical_groups_come_first_in_fixed_order_and_number_on(self, users):
        filter = {"nick": "n", "$nor": [{"age": 1}], "$or": [{"age": 2}, {"age": 3}], "$and": [{"name": "a"}]}
        text, params = where(users, "postgres", filter)
        assert text == ('(((t."name" = $1 AND (t."age" = $2 OR t."age" = $3)) AND NOT COALESCE(t."age" = $4, FALSE)) '
                        'AND t."nick" = $5)')
        assert params == ["a", 2, 3, 1, "n"]

    def test_and_group_folds_from_the_left(self, users):
        text, _ = where(users, "sqlite", {"$and": [{"age": 1}, {"age": 2}, {"age": 3}]})
        assert text == '((t."age" = ? AND t."age" = ?) AND t."age" = ?)'

    @pytest.mark.parametrize("filter, sql", [({"$or": []}, None), ({"$nor": [{}]}, "1 = 0"), ({"$and": [{}, {}]}, None)])
    def test_empty_groups(self, users, filter, sql):
        s = stmt(users, "sqlite", find(filter, kind="countDocuments"))
        assert s["text"] == 'SELECT COUNT(*) FROM "users" t' + (f" WHERE {sql}" if sql else "")

    @pytest.mark.parametrize("backend, filter, sql, params", [
        ("postgres", {"tags": "a"}, 't."tags" @> $1::jsonb', ['["a"]']),
        # Membership elsewhere, and whole-array equality, walk the elements:
        # their results are checked on the engines (test_sql_array_filters.py).
        ("postgres", {"tags": {"$ne": "a"}}, 'NOT COALESCE(t."tags" @> $1::jsonb, FALSE)', ['["a"]']),
        # Null: a missing or null array, or one holding a null element.
        ("sqlite", {"tags": None},
         '(t."tags" IS NULL OR EXISTS (SELECT 1 FROM json_each(t."tags") WHERE json_each.type = \'null\'))', []),
        ("postgres", {"address": {"$ne": None}}, 'NOT (t."address" IS NULL)', []),
        # Both operators hold, as on the document database.
        ("postgres", {"tags": {"$eq": "a", "$ne": "b"}},
         '(t."tags" @> $1::jsonb AND NOT COALESCE(t."tags" @> $2::jsonb, FALSE))', ['["a"]', '["b"]']),
        ("postgres", {"tags": {"$exists": False}}, "NOT (COALESCE(t.__present, ',') LIKE '%,tags,%')", []),
        ("postgres", {"tags": {"$eq": "a", "$exists": True}},
         "(t.\"tags\" @> $1::jsonb AND COALESCE(t.__present, ',') LIKE '%,tags,%')", ['["a"]']),
    ])
    def test_json_columns(self, users, backend, filter, sql, params):
        text, got = where(users, backend, filter)
        assert (text, got) == (sql, params)

    def test_whole_object_equality_warns(self, users):
        out = users.dialect_translate("postgres", find({"address": {"b": 1, "a": 2}}, kind="countDocuments"))
        assert out["stmts"][0]["text"].endswith('WHERE t."address" = $1::jsonb')
        assert out["stmts"][0]["params"] == ['{"a":2,"b":1}']
        assert out["warnings"] == [
            '对象字段 "address" 的整值等值（U2）存在跨后端语义差异：postgres 的对象比较键序无关，而 MongoDB 字段顺序敏感 / '
            "SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"]

    @pytest.mark.parametrize("backend, options, sql, pattern", [
        # Options become flags inside the pattern; MySQL also states case
        # sensitivity, which a case-insensitive collation would otherwise decide.
        ("mysql", "im", "t.`name` REGEXP ?", "(?im)^a"),
        ("mysql", None, "t.`name` REGEXP ?", "(?-i)^a"),
        ("sqlite", "im", 't."name" REGEXP ?', "(?im)^a"),
        ("postgres", "i", 't."name" ~ $1', "(?i)^a"),
        ("postgres", "", 't."name" ~ $1', "^a"),
        ("postgres", "mu", 't."name" ~ $1', "(?w)^a"),
    ])
    def test_regex_flags(self, users, backend, options, sql, pattern):
        cond = {"$regex": "^a"} if options is None else {"$regex": "^a", "$options": options}
        out = users.dialect_translate(backend, find({"name": cond}, kind="countDocuments"))
        assert out["stmts"][0]["text"].endswith("WHERE " + sql)
        assert out["stmts"][0]["params"] == [pattern]
        assert out["warnings"] == []

    def test_options_without_regex_warns(self, users):
        out = users.dialect_translate("sqlite", find({"name": {"$options": "i"}}, kind="countDocuments"))
        assert out["warnings"] == ['$options 出现在没有 $regex 的条件中（字段 t."name"），该修饰符无法生效']
        assert out["stmts"][0]["text"] == 'SELECT COUNT(*) FROM "users" t'

    @pytest.mark.parametrize("filter, message", [
        ("x", "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）"),
        ([], "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）"),
        (3, "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"),
        (True, "filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）"),
        ({"$or": {}}, "$or 需要数组"),
        ({"$nor": []}, "$nor 需要非空数组"),
        ({"$and": [{"$or": 1}]}, "$or 需要数组"),
        ({"$where": "x"}, "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
        ({"age": {"$foo": 1}}, '不支持的过滤条件操作符: $foo（字段 t."age"；SQL 侧无法安全翻译，拒绝静默丢弃）'),
        ({"age": {"$in": 1}}, '$in/$nin 需要数组（字段 t."age"），拒绝静默丢弃该条件'),
        ({"name": {"$regex": 1}}, '$regex 需要字符串模式（字段 t."name"），拒绝静默丢弃该条件'),
        ({"tags": {"$gt": [1]}},
         'JSON 路径 t."tags" 的 $gt 取值是数组或对象：数组与对象的大小顺序无法按文档数据库的语义翻译（拒绝静默返回错误的结果）'),
        ({"tags": {"$size": -1}}, '$size 需要非负整数（字段 t."tags"），拒绝静默丢弃该条件'),
        ({"tags": {"$size": "2"}}, '$size 需要非负整数（字段 t."tags"），拒绝静默丢弃该条件'),
        ({"tags": {"$all": [{"$gt": 1}]}},
         '$all 的元素只能是取值或 $elemMatch，收到操作符 $gt（字段 t."tags"），拒绝静默丢弃该条件'),
        ({"tags": {"$all": 1}}, '$all 需要数组（字段 t."tags"），拒绝静默丢弃该条件'),
        ({"tags": {"$elemMatch": 1}}, '$elemMatch 需要对象（字段 t."tags"），拒绝静默丢弃该条件'),
        ({"tags": {"$elemMatch": {"$gt": 1, "b": 1}}},
         '$elemMatch 的条件混用了操作符与字段名（字段 t."tags"；语义歧义，拒绝翻译）'),
        # A numeric segment below an object's member may index an array.
        ({"address.lines.0": "x"}, 'JSON 路径 "address.lines.0" 含数字段 "0"：其前的值可能是数组，'
                                   '数组下标路径无法按文档数据库的语义翻译（拒绝静默返回错误的结果）'),
        ({"tags.sku.1": "x"}, '数组字段索引路径 "tags.sku.1" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）'),
        ({"address": {"$eq": {}, "a": 1}}, 'JSON 字段 "address" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）'),
    ])
    def test_refusals(self, users, filter, message):
        with pytest.raises(RuntimeError) as e:
            users.dialect_translate("sqlite", find(filter))
        assert str(e.value) == message

    def test_capitalised_object_type_is_a_plain_column(self, users):
        # "Object" is not "object": meta.x would be one column named "meta.x",
        # which no declared field is: it is missing from every document.
        text, _ = where(users, "sqlite", {"meta.x": 1, "meta": 2})
        assert text == '(t."meta" = ? AND 1 = 0)'

    def test_placeholders_restart_in_every_statement(self, users):
        for _ in range(2):
            assert where(users, "postgres", {"age": 1, "nick": "a"})[0] == '(t."age" = $1 AND t."nick" = $2)'
