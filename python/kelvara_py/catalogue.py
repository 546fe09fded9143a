"""The catalogue of a live database, as `Registry.schema_from_rows` reads it.

`schema_from_rows` takes the catalogue as rows the host read itself:
{"tables": [{"name", "namespace"?}], "columns": [{"table", "name", "type",
"notnull", "pk"}], "fks": [{"table", "column", "refTable", "refColumn"}]}.
These are the queries a host runs for each engine; "notnull" and "pk" are
read as integers (a driver's booleans are turned into 0/1 here).

The drafts are then refined with an overlay (`merge_schema`) and registered;
`python -m kelvara_py introspect` does all of it.
"""

from __future__ import annotations

from typing import Any, Callable

SQLITE_TABLES = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"
SQLITE_COLUMNS = 'SELECT name, type, "notnull", pk FROM pragma_table_info(?)'
SQLITE_FKS = 'SELECT "from", "table", "to" FROM pragma_foreign_key_list(?)'

# PostgreSQL and MariaDB: information_schema, for one schema (database).
INFO_TABLES = (
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_schema = {p} AND table_type = 'BASE TABLE' ORDER BY table_name"
)
INFO_COLUMNS = (
    "SELECT c.table_name, c.column_name, c.data_type, "
    "CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 END AS notnull, "
    "CASE WHEN EXISTS (SELECT 1 FROM information_schema.table_constraints t "
    "  JOIN information_schema.key_column_usage k ON k.constraint_name = t.constraint_name "
    "   AND k.table_schema = t.table_schema AND k.table_name = t.table_name "
    "  WHERE t.constraint_type = 'PRIMARY KEY' AND t.table_schema = c.table_schema "
    "   AND t.table_name = c.table_name AND k.column_name = c.column_name) THEN 1 ELSE 0 END AS pk "
    "FROM information_schema.columns c WHERE c.table_schema = {p} ORDER BY c.table_name, c.ordinal_position"
)
# Foreign keys: PostgreSQL names the referenced column through
# constraint_column_usage; MariaDB has it on key_column_usage itself.
PG_FKS = (
    "SELECT k.table_name, k.column_name, u.table_name AS ref_table, u.column_name AS ref_column "
    "FROM information_schema.table_constraints t "
    "JOIN information_schema.key_column_usage k ON k.constraint_name = t.constraint_name "
    " AND k.table_schema = t.table_schema "
    "JOIN information_schema.constraint_column_usage u ON u.constraint_name = t.constraint_name "
    " AND u.constraint_schema = t.constraint_schema "
    "WHERE t.constraint_type = 'FOREIGN KEY' AND t.table_schema = $1 ORDER BY k.table_name, k.column_name"
)
MARIADB_FKS = (
    "SELECT table_name, column_name, referenced_table_name, referenced_column_name "
    "FROM information_schema.key_column_usage "
    "WHERE table_schema = ? AND referenced_table_name IS NOT NULL ORDER BY table_name, column_name"
)


def sqlite_catalogue(conn: Any) -> dict:
    tables = [r[0] for r in conn.execute(SQLITE_TABLES)]
    columns: list[dict] = []
    fks: list[dict] = []
    for t in tables:
        for name, type_, notnull, pk in conn.execute(SQLITE_COLUMNS, (t,)):
            columns.append({"table": t, "name": name, "type": type_, "notnull": int(notnull), "pk": int(pk)})
        for col, ref_table, ref_col in conn.execute(SQLITE_FKS, (t,)):
            fks.append({"table": t, "column": col, "refTable": ref_table, "refColumn": ref_col})
    return {"tables": [{"name": t} for t in tables], "columns": columns, "fks": fks}


def _info_catalogue(rows_of: Callable, placeholder: str, schema: str, fk_query: str, namespace: bool) -> dict:
    tables = [r[0] for r in rows_of(INFO_TABLES.format(p=placeholder), [schema])]
    columns = [
        {"table": t, "name": n, "type": ty, "notnull": int(nn), "pk": int(pk)}
        for t, n, ty, nn, pk in rows_of(INFO_COLUMNS.format(p=placeholder), [schema])
    ]
    fks = [{"table": t, "column": c, "refTable": rt, "refColumn": rc} for t, c, rt, rc in rows_of(fk_query, [schema])]
    entry = (lambda t: {"name": t, "namespace": schema}) if namespace else (lambda t: {"name": t})
    return {"tables": [entry(t) for t in tables], "columns": columns, "fks": fks}


def postgres_catalogue(rows_of: Callable, schema: str = "public", namespace: bool = False) -> dict:
    """`rows_of(text, params)` runs a query with "$n" placeholders and returns tuples."""
    return _info_catalogue(rows_of, "$1", schema, PG_FKS, namespace)


def mariadb_catalogue(rows_of: Callable, database: str, namespace: bool = False) -> dict:
    """`rows_of(text, params)` runs a query with "?" placeholders and returns tuples."""
    return _info_catalogue(rows_of, "?", database, MARIADB_FKS, namespace)
