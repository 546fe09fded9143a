// Row restoration: flat result rows back into the documents the document
// database would have returned.
//
// Rows are read through RowReader so that a host binding can hand its own
// row objects over without converting every value first: restoration reads
// the root columns of a group's first row only, and the relation columns of
// the rows that carry them.
#pragma once

#include "dialect/ir.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect::row {

class RowReader {
public:
    virtual ~RowReader() = default;
    virtual std::size_t size() const = 0;
    // Whether row i is an object; a non-object row reads null everywhere.
    virtual bool is_object(std::size_t i) const = 0;
    // Whether row i holds the alias of column `col` of the shape.
    virtual bool has(std::size_t i, std::size_t col) const = 0;
    // The value of column `col` in row i; null when missing.
    virtual Json value(std::size_t i, std::size_t col) const = 0;
    // The value as a string when it is one.
    virtual std::optional<std::string> string_value(std::size_t i, std::size_t col) const = 0;
    // Whether the value is null or missing.
    virtual bool is_null(std::size_t i, std::size_t col) const = 0;
    // The compact JSON text of a value, the key rows are grouped by.
    virtual std::string key_text(std::size_t i, std::size_t col) const { return json::compact(value(i, col)); }
};

// The aliases a reader serves, by column index: the shape's columns in
// order, then the present alias when the shape has one.
std::vector<std::string> reader_aliases(const RowShape& shape);

JsonArray restore_rows(const RowShape& shape, const RowReader& rows);

// The host method: parses the shape (its errors propagate), reads `rows`
// (anything but an array is no rows).
Json restore_rows_json(const Json& shape, const Json& rows);

}  // namespace kelvara::dialect::row
