// The translator's output records: statements with their bound values, and
// the row shapes by which restore_rows rebuilds documents from flat rows.
#pragma once

#include "json/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect {

struct RowShape;

struct RowCol {
    std::string alias;                    // key of the value in a result row
    std::vector<std::string> path;        // where it goes in the document
    bool is_array = false;                // belongs to a joined relation whose rows are grouped
    bool one = false;                     // that relation yields one object
    std::vector<bool> ones;               // per depth: the relation yields one object
    std::shared_ptr<RowShape> sub_shape;  // carried for the host, unused by restoration
    bool always = false;                  // written even when null and not listed as present
    bool bool_ = false;                   // a boolean stored as 0/1 or "0"/"1"
    bool json = false;                    // JSON text to parse back
    bool int_ = false;                    // an integer: an integral float read back as one
    bool float_ = false;                  // a floating-point number: an integer read back as one
    bool marker = false;                  // the present marker of the relation level the path ends in

    static RowCol scalar(std::string alias, std::vector<std::string> path);
};

struct RowShape {
    std::vector<RowCol> columns;
    std::optional<std::string> present;  // alias of the root's present-marker column
    // Each row is a document of its own (a statement that joins nothing):
    // rows are not grouped by id, which only joins could repeat.
    bool row_per_document = false;

    Json to_value() const;
    // Throws "rowShape 缺少 columns" or "列缺 alias".
    static RowShape from_value(const Json& value);
};

struct SqlStmt {
    std::string text;
    JsonArray params;
    std::vector<std::string> returning;
    std::optional<RowShape> row_shape;
    bool is_write = false;

    Json to_value() &&;
};

}  // namespace kelvara::dialect
