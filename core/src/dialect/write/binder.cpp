// Binding write values.
#include "dialect/write/binder.hpp"

#include "dialect/filter.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

namespace kelvara::dialect::write {

// A field such as "a,b" is refused: inside the marker ",a,b," it would read as two fields a and b.
void refuse_comma(std::string_view field) {
    // The marker separates names with ",": a name holding one would read as two.
    if (field.find(',') != std::string_view::npos)
        throw CoreError("字段名 \"" + std::string(field) + "\" 含逗号，存在标记列 __present 无法表示其存在性（拒绝翻译）");
}

// Numbering follows params after the push: the first bound value is "$1".
std::string Binder::bind(Json value) {
    params.push_back(std::move(value));
    if (dialect.numbered_placeholders) return "$" + std::to_string(params.size());
    return "?";
}

// Only fields the schema declares as array or object count; an unknown field is false.
bool is_json_field(const schema::Schema& schema, std::string_view field) {
    const schema::FieldDef* f = schema.field(field);
    return f && (f->type == "array" || f->type == "object");
}

// Non-null array or object values are bound as JSON text; null stays null, so the column is set to
// SQL NULL.
Json bind_value(const schema::Schema& schema, std::string_view field, Json value) {
    if (!value.is_null() && is_json_field(schema, field)) return Json(json_text(value));
    return value;
}

// Lists the id key and each schema-declared key between commas, in the object's order: declared
// keys a and b give ",a,b,". Undeclared keys are skipped. With none listed, or a non-object doc,
// the result is ",,".
std::string present_value(const schema::Schema& schema, const Json& doc) {
    std::string out = ",";
    if (doc.is_object())
        for (const auto& [key, value] : doc.get_ref<const JsonObject&>())
            if (key == format::kId || schema.field(key)) {
                refuse_comma(key);
                out += key;
                out += ',';
            }
    return out.size() == 1 ? std::string(",,") : out;
}

}  // namespace kelvara::dialect::write
