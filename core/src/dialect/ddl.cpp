// CREATE TABLE statements from models.
//
// Indexes go on the fields relations join on, on both ends: a model's own
// local fields and the foreign fields other models' relations name in it.
// Unique indexes the model declares (an index whose options say "unique")
// become UNIQUE constraints, except on an archive model: archiving the same
// key twice (a document removed, another with its key made and removed)
// must not fail, so there they are plain indexes.
#include "dialect/ddl.hpp"

#include "dialect/present.hpp"
#include "format/command.hpp"
#include "types/truthy.hpp"

#include <algorithm>
#include <set>

namespace kelvara::dialect::ddl {

namespace {

using present_marker::kColumn;
constexpr std::string_view kArchiveSuffix = "Deleted";

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
    });
}

bool any_of_names(std::string_view type, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (iequals(type, n)) return true;
    return false;
}

// A field with a column of its own that an index can cover: declared, not
// JSON, not a path.
bool plain_column(const schema::Schema& s, std::string_view name) {
    if (name == format::kId) return true;
    const schema::FieldDef* f = s.field(name);
    return f && f->type != "object" && f->type != "array" && name.find('.') == std::string_view::npos;
}

// The column type of a declared field; `keyed` when it is a key or indexed.
std::string_view column_type(const TableForms& t, const schema::FieldDef* f, bool keyed) {
    const std::string_view type = f ? std::string_view(f->type) : std::string_view("string");
    if (type == "object" || type == "array") return t.json;
    if (any_of_names(type, {"bool", "boolean"})) return t.boolean;
    if (any_of_names(type, {"int", "integer", "long"})) return t.integer;
    if (any_of_names(type, {"float", "double", "decimal"})) return t.real;
    if (iequals(type, "number")) return t.number;
    if (any_of_names(type, {"string", "text"})) return keyed ? t.key_text : t.text;
    // A type of no JSON kind: an indexed one where the backend's untyped
    // column cannot be indexed takes the key form.
    return keyed && t.any == t.text ? t.key_text : t.any;
}

std::string column(const Dialect& d, std::string_view name, std::string_view type) {
    std::string out = quote_ident(d, name);
    if (!type.empty()) out += " " + std::string(type);
    return out;
}

// The key names of the unique indexes the model declares, each as a list;
// an index naming a field without a plain column is left out.
std::vector<std::vector<std::string>> unique_keys(const schema::Schema& s) {
    std::vector<std::vector<std::string>> out;
    for (const std::vector<std::string_view>& keys : s.unique_index_keys()) {
        std::vector<std::string> names;
        bool usable = true;
        for (std::string_view key : keys) {
            usable = usable && plain_column(s, key);
            names.emplace_back(key);
        }
        if (usable && std::find(out.begin(), out.end(), names) == out.end()) out.push_back(std::move(names));
    }
    return out;
}

std::string column_list(const Dialect& d, const std::vector<std::string>& names) {
    std::string out = "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_ident(d, names[i]);
    }
    return out + ")";
}

std::string index_name(const schema::Schema& s, const std::vector<std::string>& names) {
    std::string out = s.collection;
    for (const std::string& n : names) out += "_" + n;
    return out + "_idx";
}

bool is_archive(const schema::Registry& registry, const schema::Schema& s) {
    if (!s.name.ends_with(kArchiveSuffix)) return false;
    return registry.has(std::string_view(s.name).substr(0, s.name.size() - kArchiveSuffix.size()));
}

}  // namespace

std::vector<std::string> create_tables(const Dialect& d, const schema::Registry& registry,
                                       const std::vector<std::string>& models) {
    const std::vector<std::string>& names = models.empty() ? registry.list() : models;
    const TableForms& t = d.table;
    std::vector<std::string> out;
    for (const std::string& name : names) {
        const schema::Schema& s = registry.get(name);
        // Join fields: this model's local fields, the foreign fields of
        // relations that reach it from any model, and the fields of the
        // indexes of one key that the model declares (reads rely on those).
        std::set<std::string, std::less<>> joined;
        for (std::string_view key : s.single_key_indexes())
            if (key != format::kId && plain_column(s, key)) joined.insert(std::string(key));
        for (const auto& [rname, rel] : s.relations)
            if (rel.local_field != format::kId && plain_column(s, rel.local_field)) joined.insert(rel.local_field);
        for (const std::string& other : registry.list())
            for (const auto& [rname, rel] : registry.get(other).relations)
                if (rel.model == s.name && rel.foreign_field != format::kId && plain_column(s, rel.foreign_field))
                    joined.insert(rel.foreign_field);
        std::vector<std::vector<std::string>> uniques = unique_keys(s);
        std::vector<std::vector<std::string>> plain;
        if (is_archive(registry, s)) plain.swap(uniques);
        for (const std::string& f : joined) {
            std::vector<std::string> one{f};
            if (std::find(uniques.begin(), uniques.end(), one) == uniques.end() &&
                std::find(plain.begin(), plain.end(), one) == plain.end())
                plain.push_back(std::move(one));
        }
        std::set<std::string, std::less<>> keyed(joined.begin(), joined.end());
        for (const auto* group : {&uniques, &plain})
            for (const auto& keys : *group) keyed.insert(keys.begin(), keys.end());

        const std::string table = qualified_table(d, s.namespace_ ? &*s.namespace_ : nullptr, s.collection);
        std::vector<std::string> cols;
        // A model that says where its id is and that its table has no
        // marker describes a table laid out that way.
        const std::string_view id = s.id_column;
        if (s.id_is_autoincrement()) cols.push_back(quote_ident(d, id) + " " + std::string(t.autoincrement_key));
        else cols.push_back(column(d, id, column_type(t, s.field(format::kId), true)) + " PRIMARY KEY");
        for (const auto& [fname, def] : s.fields)
            if (fname != format::kId) cols.push_back(column(d, fname, column_type(t, &def, keyed.contains(fname))));
        if (s.present_marker) cols.push_back(column(d, kColumn, t.text));
        for (const auto& keys : uniques) cols.push_back("UNIQUE " + column_list(d, keys));
        if (t.inline_indexes)
            for (const auto& keys : plain)
                cols.push_back("INDEX " + quote_ident(d, index_name(s, keys)) + " " + column_list(d, keys));

        std::string create = "CREATE TABLE IF NOT EXISTS " + table + " (";
        for (std::size_t i = 0; i < cols.size(); ++i) create += (i ? ", " : "") + cols[i];
        out.push_back(create + ")");
        if (!t.inline_indexes)
            for (const auto& keys : plain)
                out.push_back("CREATE INDEX IF NOT EXISTS " + quote_ident(d, index_name(s, keys)) + " ON " + table + " " +
                              column_list(d, keys));
    }
    return out;
}

}  // namespace kelvara::dialect::ddl
