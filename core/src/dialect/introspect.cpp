// Catalogue rows to schema definitions.
//
// Relations are keyed by the referenced table while that is unambiguous.
// A table with two foreign keys to the same table (created_by and
// updated_by, both to users) would lose one of them under that key, so then
// every relation of the pair is keyed by the table and the column
// ("users_created_by", "users_updated_by") on the referring side, and by the
// referring table and column on the referenced side. A foreign key of a
// table onto itself keeps its forward relation under the table's name and
// its reverse one under the table's name followed by "_rev", so neither
// replaces the other.
#include "dialect/introspect.hpp"

#include <map>
#include <string>
#include <vector>

namespace kelvara::dialect::introspect {

namespace {

constexpr std::string_view kPresent = "__present";

const JsonArray* array_member(const Json& rows, std::string_view key) {
    const Json* v = json::member(rows, key);
    return v && v->is_array() ? &v->get_ref<const JsonArray&>() : nullptr;
}

std::string string_or(const Json& row, std::string_view key, std::string fallback) {
    const Json* v = json::member(row, key);
    return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// An integer other than 0; any other kind is not set.
bool flag(const Json& row, std::string_view key) {
    const Json* v = json::member(row, key);
    if (!v || !v->is_number_integer()) return false;
    return v->is_number_unsigned() ? v->get<std::uint64_t>() != 0 : v->get<std::int64_t>() != 0;
}

std::string upper_type(const Json& column) {
    std::string type = string_or(column, "type", "");
    for (char& ch : type)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return type;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Rules in order: the order decides overlaps (TINYINT(1) is a number).
// Integer columns are "int", so that their values come back as integers
// (a "number" is read back as a float); POINT and INTERVAL only contain
// the letters.
std::string_view field_type(const std::string& name, const std::string& type) {
    if (ends_with(name, "_object") || contains(type, "JSON") || contains(type, "OBJECT")) return "object";
    if (ends_with(name, "_list") || contains(type, "ARRAY")) return "array";
    if (contains(type, "INT") && !contains(type, "POINT") && !contains(type, "INTERVAL")) return "int";
    for (std::string_view t : {"INT", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "DOUBLE"})
        if (contains(type, t)) return "number";
    if (contains(type, "BOOL")) return "boolean";
    for (std::string_view t : {"DATE", "TIME", "TIMESTAMP"})
        if (contains(type, t)) return "date";
    return "string";
}

struct ForeignKey {
    std::string table;
    std::string column;
    std::string ref_table;
    std::string ref_column;
};

Json relation(std::string_view model, std::string_view type, std::string_view local, std::string_view foreign) {
    Json r = Json::object();
    auto& o = r.get_ref<JsonObject&>();
    o.insert_or_assign("foreignField", Json(std::string(foreign)));
    o.insert_or_assign("localField", Json(std::string(local)));
    o.insert_or_assign("model", Json(std::string(model)));
    o.insert_or_assign("type", Json(std::string(type)));
    return r;
}

}  // namespace

Json schema_def_from_rows(const Json& rows) {
    const JsonArray* tables = array_member(rows, "tables");
    const JsonArray* columns = array_member(rows, "columns");
    const JsonArray* fks = array_member(rows, "fks");

    // name → definition; a later table row of the same name replaces the earlier one.
    std::map<std::string, Json, std::less<>> defs;
    // name → its primary key column, which the document knows as "_id".
    std::map<std::string, std::string, std::less<>> pk_of;
    // The foreign keys of each kept table, the last row per (table, column) winning.
    std::map<std::string, std::vector<ForeignKey>, std::less<>> table_fks;

    if (tables) {
        for (const Json& t : *tables) {
            const Json* name_v = json::member(t, "name");
            if (!name_v || !name_v->is_string()) continue;
            const std::string name = name_v->get<std::string>();

            Json fields = Json::object();
            std::string pk = "_id";
            bool marker = false;
            if (columns) {
                for (const Json& c : *columns) {
                    const json::StringMember table = json::string_member(c, "table");
                    if (!table || *table != name) continue;
                    Json spec = Json::object();
                    auto& s = spec.get_ref<JsonObject&>();
                    std::string field;
                    if (string_or(c, "name", "") == kPresent) {
                        // Kelvara's own present marker: a column of the table, not a field.
                        marker = true;
                        continue;
                    }
                    if (flag(c, "pk")) {
                        field = "_id";
                        pk = string_or(c, "name", "_id");
                        if (pk.empty()) pk = "_id";
                        // The key keeps its column's kind: a typed comparison
                        // of an integer id with a string would match nothing.
                        const std::string_view type = field_type(pk, upper_type(c));
                        s.insert_or_assign("required", Json(true));
                        s.insert_or_assign("type", Json(type == "int" || type == "number" ? std::string(type) : "string"));
                    } else {
                        field = string_or(c, "name", "");
                        s.insert_or_assign("required", Json(flag(c, "notnull")));
                        s.insert_or_assign("type", Json(std::string(field_type(field, upper_type(c)))));
                    }
                    fields.get_ref<JsonObject&>().insert_or_assign(field, std::move(spec));
                }
            }

            std::vector<ForeignKey> keys;
            if (fks) {
                for (const Json& f : *fks) {
                    const json::StringMember table = json::string_member(f, "table");
                    if (!table || *table != name) continue;
                    ForeignKey fk{name, string_or(f, "column", ""), string_or(f, "refTable", ""),
                                  string_or(f, "refColumn", "_id")};
                    if (fk.column.empty() || fk.ref_table.empty()) continue;
                    bool replaced = false;
                    for (ForeignKey& k : keys)
                        if (k.column == fk.column && k.ref_table == fk.ref_table) {
                            k = fk;
                            replaced = true;
                        }
                    if (!replaced) keys.push_back(std::move(fk));
                }
            }

            Json def = Json::object();
            auto& d = def.get_ref<JsonObject&>();
            d.insert_or_assign("collection", Json(name));
            d.insert_or_assign("fields", std::move(fields));
            if (pk != "_id") d.insert_or_assign("idColumn", Json(pk));
            d.insert_or_assign("idPrefix", Json(""));
            if (!marker) d.insert_or_assign("presentMarker", Json(false));
            d.insert_or_assign("name", Json(name));
            d.insert_or_assign("relations", Json::object());
            d.insert_or_assign("timestamps", Json(false));
            const Json* ns = json::member(t, "namespace");
            if (ns && ns->is_string() && !ns->get<std::string>().empty()) d.insert_or_assign("namespace", *ns);
            defs.insert_or_assign(name, std::move(def));
            table_fks.insert_or_assign(name, std::move(keys));
            pk_of.insert_or_assign(name, pk);
        }
    }

    // Forward relations first, so that a reverse relation can see the keys
    // they took and step aside instead of replacing one.
    // A key column is the document's "_id".
    auto field_of = [&](const std::string& table, const std::string& column) {
        auto pk = pk_of.find(table);
        return pk != pk_of.end() && pk->second == column ? std::string("_id") : column;
    };
    auto shared_target = [](const std::vector<ForeignKey>& keys, const ForeignKey& k) {
        int n = 0;
        for (const ForeignKey& o : keys) n += o.ref_table == k.ref_table;
        return n > 1;
    };
    for (const auto& [name, keys] : table_fks) {
        auto& rels = defs[name]["relations"].get_ref<JsonObject&>();
        for (const ForeignKey& k : keys)
            rels.insert_or_assign(shared_target(keys, k) ? k.ref_table + "_" + k.column : k.ref_table,
                                  relation(k.ref_table, "one", field_of(name, k.column), field_of(k.ref_table, k.ref_column)));
    }
    for (const auto& [name, keys] : table_fks) {
        for (const ForeignKey& k : keys) {
            auto target = defs.find(k.ref_table);
            if (target == defs.end()) continue;  // no definition to hold the reverse relation
            auto& rels = target->second["relations"].get_ref<JsonObject&>();
            std::string key = shared_target(keys, k) ? name + "_" + k.column : name;
            if (rels.find(key) != rels.end()) key += "_rev";
            rels.insert_or_assign(key, relation(name, "many", field_of(k.ref_table, k.ref_column), field_of(name, k.column)));
        }
    }

    Json out = Json::array();
    for (auto& [name, def] : defs) out.push_back(std::move(def));
    return out;
}

}  // namespace kelvara::dialect::introspect
