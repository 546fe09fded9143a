// JSON forms of SqlStmt, RowShape and RowCol.
//
// from_value is lenient about everything but the two things restoration
// cannot do without: the column list and each column's alias.
#include "dialect/sql_stmt.hpp"

#include "error/core_error.hpp"

namespace kelvara::dialect {

namespace {

Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// True only when the member exists, is a JSON boolean and is true; a missing key, 1 or "true" all
// read as false.
bool flag(const Json& col, std::string_view key) {
    const Json* v = json::member(col, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Writes one column as an object; "ones" and "path" are always written in full, even when empty,
// and a missing sub_shape becomes JSON null, which from_value reads back as no sub-shape.
Json col_to_value(const RowCol& c) {
    Json out = Json::object();
    out["alias"] = c.alias;
    out["always"] = c.always;
    out["bool"] = c.bool_;
    // The number types are written only when set, like the marker.
    if (c.float_) out["float"] = true;
    if (c.int_) out["int"] = true;
    out["isArray"] = c.is_array;
    out["json"] = c.json;
    // Written only when set, so shapes without joined markers read as before.
    if (c.marker) out["marker"] = true;
    out["one"] = c.one;
    Json ones = Json::array();
    for (bool b : c.ones) ones.push_back(b);
    out["ones"] = std::move(ones);
    out["path"] = string_array(c.path);
    out["subShape"] = c.sub_shape ? c.sub_shape->to_value() : Json();
    return out;
}

}  // namespace

RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
    RowCol c;
    c.alias = std::move(alias);
    c.path = std::move(path);
    return c;
}

Json RowShape::to_value() const {
    Json out = Json::object();
    Json cols = Json::array();
    // Each column's sub_shape is written through this same method, so nested shapes recurse to any
    // depth.
    for (const auto& c : columns) cols.push_back(col_to_value(c));
    out["columns"] = std::move(cols);
    // No present alias is written as the empty string; from_value turns an empty string back into
    // no alias.
    out["present"] = present ? *present : std::string();
    if (row_per_document) out["rowPerDocument"] = true;
    return out;
}

RowShape RowShape::from_value(const Json& value) {
    const Json* cols = json::member(value, "columns");
    // Columns must be present and an array, or the whole shape is refused.
    if (cols == nullptr || !cols->is_array()) throw CoreError("rowShape 缺少 columns");
    RowShape shape;
    shape.columns.reserve(cols->size());
    for (const Json& col : cols->get_ref<const JsonArray&>()) {
        const auto alias = json::string_member(col, "alias");
        // A column without an alias is refused, so the shape never holds a nameless column.
        if (alias == nullptr) throw CoreError("列缺 alias");
        RowCol c;
        c.alias = *alias;
        // Segments that are not strings are dropped without error: a path of ["a", 3, "b"] reads
        // as ["a", "b"].
        if (const Json* path = json::member(col, "path"); path != nullptr && path->is_array())
            for (const Json& seg : path->get_ref<const JsonArray&>())
                if (seg.is_string()) c.path.push_back(seg.str());
        c.is_array = flag(col, "isArray");
        c.one = flag(col, "one");
        c.always = flag(col, "always");
        c.bool_ = flag(col, "bool");
        c.json = flag(col, "json");
        c.int_ = flag(col, "int");
        c.float_ = flag(col, "float");
        c.marker = flag(col, "marker");
        // Each "ones" entry is true only if it is a boolean true. Without a "ones" array, an array
        // column gets one depth taken from "one": {"isArray": true, "one": true} reads as ones
        // [true].
        if (const Json* ones = json::member(col, "ones"); ones != nullptr && ones->is_array()) {
            for (const Json& o : ones->get_ref<const JsonArray&>()) c.ones.push_back(o.is_boolean() && o.get<bool>());
        } else if (c.is_array) {
            c.ones.push_back(c.one);
        }
        // Nested shapes go through from_value again, so their refusals reach the caller; null or
        // absent leaves sub_shape empty.
        if (const Json* sub = json::member(col, "subShape"); sub != nullptr && !sub->is_null())
            c.sub_shape = std::make_shared<RowShape>(from_value(*sub));
        shape.columns.push_back(std::move(c));
    }
    // Only a non-empty string sets present, matching the empty string that to_value writes for
    // none.
    if (const auto p = json::string_member(value, "present"); p != nullptr && !p->empty()) shape.present = *p;
    shape.row_per_document = flag(value, "rowPerDocument");
    return shape;
}

// Rvalue-qualified: params and text are moved out, so the statement must not be read after this
// call.
Json SqlStmt::to_value() && {
    Json out = Json::object();
    out["isWrite"] = is_write;
    out["params"] = std::move(params);
    out["returning"] = string_array(returning);
    out["rowShape"] = row_shape ? row_shape->to_value() : Json();
    out["text"] = std::move(text);
    return out;
}

}  // namespace kelvara::dialect
