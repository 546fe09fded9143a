"""The catalogue queries moved into the package: `kelvara_py.catalogue`
(`python -m kelvara_py introspect` runs them). Kept here under the old name."""

from kelvara_py.catalogue import (INFO_COLUMNS, INFO_TABLES, MARIADB_FKS, PG_FKS, SQLITE_COLUMNS,  # noqa: F401
                                  SQLITE_FKS, SQLITE_TABLES, mariadb_catalogue, postgres_catalogue,
                                  sqlite_catalogue)
