// Condition and sort shape checks against a model.
//
// The shape checks look only at the top level and inside logical groups,
// because that is where a key names a field path: operators below a field
// key are the field's own business.
#include "schema/shape.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"
#include "types/validate.hpp"

namespace kelvara::schema {

namespace {

bool is_relation(const Schema& schema, std::string_view key) { return schema.relation(key) != nullptr; }

std::string in_quotes(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 2);
    out.append(1, '"').append(key).append(1, '"');
    return out;
}

// A segment after the field's own name that is all digits.
bool has_index_segment(std::string_view key) {
    std::size_t start = key.find('.');
    while (start != std::string_view::npos) {
        const std::size_t end = key.find('.', start + 1);
        const std::string_view seg = key.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        if (!seg.empty() && seg.find_first_not_of("0123456789") == std::string_view::npos) return true;
        start = end;
    }
    return false;
}

}  // namespace

const std::string* root_field_type(const Schema& schema, std::string_view path) {
    const FieldDef* f = schema.field(path.substr(0, path.find('.')));
    return f ? &f->type : nullptr;
}

void validate_condition_shape(const Schema& schema, const Json& condition, types::Profile profile) {
    if (!condition.is_object()) return;
    for (const auto& [key, value] : condition.get_ref<const JsonObject&>()) {
        if (types::is_logical_group(key)) {
            if (value.is_array())
                for (const Json& element : value) validate_condition_shape(schema, element, profile);
            continue;
        }
        if (key.starts_with('$') || is_relation(schema, key)) continue;
        const std::string* type = root_field_type(schema, key);
        if (!type) continue;
        const bool dotted = key.find('.') != std::string::npos;
        if (*type == "array") {
            // A path through the array's objects by field name is an ordinary
            // query; an index segment means different things per backend and
            // is refused everywhere.
            if (dotted && has_index_segment(key))
                throw CoreError("数组字段索引路径 " + in_quotes(key) +
                                " 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
            types::forbid_t2q_shape(profile, "U1 数组字段条件", "数组字段 " + in_quotes(key) + " 不支持过滤条件（U1/D2）");
        } else if (*type == "object") {
            if (dotted)
                types::forbid_t2q_shape(profile, "U3 对象点号路径条件",
                                        "对象点号路径 " + in_quotes(key) + " 不支持过滤条件（U3/D2）");
            else
                types::forbid_t2q_shape(profile, "U2 对象字段条件",
                                        "对象字段 " + in_quotes(key) + " 不支持过滤条件（U2/D2）");
        }
    }
}

void validate_sort_shape(const Schema& schema, const Json& sort, types::Profile profile) {
    // The standard profile accepts every sort.
    if (profile != types::Profile::Text2Query || !sort.is_object()) return;
    for (const auto& [key, _] : sort.get_ref<const JsonObject&>()) {
        if (key.find('.') == std::string::npos || is_relation(schema, key)) continue;
        const std::string* type = root_field_type(schema, key);
        if (type && *type == "object")
            types::forbid_t2q_shape(profile, "U4 对象点号路径排序", "对象点号路径 " + in_quotes(key) + " 不支持排序（U4/D2）");
    }
}

bool has_relation_predicate(const Schema& schema, const Json& condition) {
    if (!condition.is_object()) return false;
    for (const auto& [key, value] : condition.get_ref<const JsonObject&>()) {
        if (types::is_logical_group(key)) {
            if (value.is_array())
                for (const Json& element : value)
                    if (has_relation_predicate(schema, element)) return true;
        } else if (key == format::kNot) {
            if (has_relation_predicate(schema, value)) return true;
        } else if (is_relation(schema, key.substr(0, key.find('.')))) {
            // A relation path ("author.name") needs a join as much as a
            // predicate does: unplanned, it matches every document.
            return true;
        }
    }
    return false;
}

}  // namespace kelvara::schema
