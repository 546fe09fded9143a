// The AST's JSON form. Objects list keys in byte order, so "relations" is
// ordered by name and, of two selections with the same name, the later one
// wins; reading back takes that key order as the selection order.
#include "pipeline/ast.hpp"

#include "error/core_error.hpp"
#include "pipeline/parse.hpp"

#include <algorithm>

namespace kelvara::pipeline::ast {

namespace {

// Members are appended in ascending key order, each hinted at the end.
void put(Json& object, std::string_view key, Json value) {
    // to_value passes its keys already ascending ("fields", "model", "params", "relations"), so
    // each hint at the end matches where the key sorts.
    auto& obj = object.get_ref<JsonObject&>();
    obj.emplace_hint(obj.end(), key, std::move(value));
}

// Params is an ordered map, so its keys arrive ascending and each end hint holds; every value is
// the argument's token text written as a JSON string.
Json params_to_value(const Params& params) {
    Json out(Json::value_t::object);
    auto& obj = out.get_ref<JsonObject&>();
    for (const auto& [key, value] : params) obj.emplace_hint(obj.end(), key, value);
    return out;
}

// The array keeps selection order and any repeated names exactly as parsed.
Json fields_to_value(const std::vector<std::string>& fields) {
    Json out = Json::array();
    auto& arr = out.get_ref<JsonArray&>();
    arr.reserve(fields.size());
    for (const std::string& f : fields) arr.emplace_back(f);
    return out;
}

// Each nested selection is written through RelAst::to_value, which recurses to every depth;
// assigning by name lets a later selection of the same name replace the earlier one's value.
Json relations_to_value(const std::vector<RelSel>& relations) {
    Json out = Json::object();
    for (const RelSel& sel : relations) out[sel.name] = sel.ast.to_value();
    return out;
}

// An absent or non-object value gives empty Params, and members whose value is not a string are
// skipped without error.
Params params_from_value(const Json* value) {
    Params out;
    if (!value || !value->is_object()) return out;
    for (const auto& [key, v] : value->get_ref<const JsonObject&>())
        if (v.is_string()) out.emplace_hint(out.end(), key, v.str());
    return out;
}

// A non-string element becomes an empty name rather than being dropped, so positions survive:
// ["a", 3] reads as {"a", ""}.
std::vector<std::string> fields_from_value(const Json* value) {
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    const auto& arr = value->get_ref<const JsonArray&>();
    out.reserve(arr.size());
    for (const Json& f : arr) out.push_back(f.is_string() ? f.str() : std::string());
    return out;
}

// Declared ahead because relations_from_value and rel_from_value call each other, one level per
// call pair.
RelAst rel_from_value(const Json& value, std::size_t depth);

// Each child is read one level deeper than its parent, so the depth counter measures nesting from
// the root query.
std::vector<RelSel> relations_from_value(const Json* value, std::size_t depth) {
    std::vector<RelSel> out;
    if (!value || !value->is_object()) return out;
    for (const auto& [name, v] : value->get_ref<const JsonObject&>()) out.push_back({name, rel_from_value(v, depth + 1)});
    return out;
}

// With kMaxSelectionDepth at K, a selection at depth K is accepted and one at depth K + 1 throws
// before any of its members are read.
RelAst rel_from_value(const Json& value, std::size_t depth) {
    if (!value.is_object()) throw CoreError("RelAst 必须是对象");
    // Same bound as the parser: the walks over an AST are recursive.
    if (depth > parse::kMaxSelectionDepth)
        throw CoreError("RelAst 嵌套超过 " + std::to_string(parse::kMaxSelectionDepth) + " 层");
    // Missing "fields", "relations" or "params" members leave that part empty rather than failing.
    RelAst out;
    out.fields = fields_from_value(json::member(value, "fields"));
    out.relations = relations_from_value(json::member(value, "relations"), depth);
    out.params = params_from_value(json::member(value, "params"));
    return out;
}

}  // namespace

Json RelAst::to_value() const {
    Json out(Json::value_t::object);
    put(out, "fields", fields_to_value(fields));
    put(out, "params", params_to_value(params));
    put(out, "relations", relations_to_value(relations));
    return out;
}

// A RelAst read on its own counts as depth 1, the same depth a root query's direct relation
// selections get from Ast::from_value.
RelAst RelAst::from_value(const Json& value) { return rel_from_value(value, 1); }

Json Ast::to_value() const {
    Json out(Json::value_t::object);
    put(out, "fields", fields_to_value(fields));
    put(out, "model", model);
    put(out, "params", params_to_value(params));
    put(out, "relations", relations_to_value(relations));
    return out;
}

// A missing or non-string "model" leaves the model empty; the other members follow the same
// lenient rules as in RelAst.
Ast Ast::from_value(const Json& value) {
    if (!value.is_object()) throw CoreError("Ast 必须是对象");
    Ast out;
    const auto model = json::string_member(value, "model");
    if (model) out.model = *model;
    out.params = params_from_value(json::member(value, "params"));
    out.fields = fields_from_value(json::member(value, "fields"));
    // Depth 0 here makes the root's direct selections depth 1, matching RelAst::from_value.
    out.relations = relations_from_value(json::member(value, "relations"), 0);
    return out;
}

// For each position i, the later entries are scanned and every one with the same name is folded
// into i and erased, so the first occurrence keeps its place and later siblings keep their
// relative order.
void merge_repeated_relations(std::vector<RelSel>& relations) {
    for (std::size_t i = 0; i < relations.size(); ++i) {
        for (std::size_t j = i + 1; j < relations.size();) {
            if (relations[j].name != relations[i].name) {
                ++j;
                continue;
            }
            RelAst& into = relations[i].ast;
            RelAst& from = relations[j].ast;
            // Arguments are compared as whole maps: the same keys with the same token texts merge,
            // any other difference throws.
            if (from.params != into.params)
                throw CoreError("关系 \"" + relations[i].name +
                                "\" 被重复选择且参数不同：一个关系只能对应一次连接，请合并为一次选择");
            // A field moves over only when `into` lacks it; repeats already inside `into` stay,
            // and moving from `from` is harmless because it is erased next.
            for (std::string& f : from.fields)
                if (std::find(into.fields.begin(), into.fields.end(), f) == into.fields.end())
                    into.fields.push_back(std::move(f));
            // Nested selections are only appended here, possibly repeating names; the recursive
            // call after the inner loop merges them.
            for (RelSel& r : from.relations) into.relations.push_back(std::move(r));
            // j is not advanced after the erase because the next entry has shifted into position
            // j.
            relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(j));
        }
        // Recursing only after all copies are folded lets nested repeats from different copies
        // meet: a{x b{y}} a{z b{w}} becomes a{x z b{y}} b{w} at this level, then b{y w} one level
        // down.
        merge_repeated_relations(relations[i].ast.relations);
    }
}

}  // namespace kelvara::pipeline::ast
