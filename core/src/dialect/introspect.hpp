// Schema drafts from the rows of an SQL catalogue.
//
// The host reads its catalogue (tables, columns, foreign keys) with whatever
// queries its driver offers and hands the rows over; each table becomes a
// definition in the registration format, its foreign keys relations in both
// directions. The work is pure: no database is read and no registry touched,
// and malformed rows are skipped or defaulted rather than refused.
#pragma once

#include "json/json.hpp"

namespace kelvara::dialect::introspect {

// {"tables", "columns", "fks", "indexes"} → definitions in ascending name
// order. Never fails.
Json schema_def_from_rows(const Json& rows);

}  // namespace kelvara::dialect::introspect
