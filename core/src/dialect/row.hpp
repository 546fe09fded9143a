// Row restoration: flat result rows back into the documents the document
// database would have returned.
//
// Rows are grouped by the root id, then each group is folded into one
// document: plain columns from the group's first row, joined relations from
// the rows that carry them, grouped again by the child's id at each depth.
// The fold itself is row_fold.hpp; this is its instance over JSON values.
#pragma once

#include "json/json.hpp"

namespace kelvara::dialect::row {

// The host method: parses the shape (its errors propagate), reads `rows`
// (anything but an array is no rows).
Json restore_rows_json(const Json& shape, const Json& rows);

}  // namespace kelvara::dialect::row
