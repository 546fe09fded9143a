// Overlay merge of schema definitions.
//
// A base definition without "fields" (or "relations") receives the
// overlay's entries in a new member: the overlay states what the model has,
// and dropping it silently would register a model without them.
#include "dialect/overlay.hpp"

#include <string>

namespace kelvara::dialect::overlay {

namespace {

std::string name_of(const Json& def) {
    const Json* n = json::member(def, "name");
    return n && n->is_string() ? n->get<std::string>() : std::string();
}

bool has_string_name(const Json& def, const std::string& name) {
    const Json* n = json::member(def, "name");
    return n && n->is_string() && n->get<std::string>() == name;
}

const JsonArray& array_or_empty(const Json& v) {
    static const JsonArray empty;
    return v.is_array() ? v.get_ref<const JsonArray&>() : empty;
}

// Entry-wise merge of the map member `key`.
void merge_map(JsonObject& out, const Json& overlay, std::string_view key) {
    const Json* add = json::member(overlay, key);
    if (!add || !add->is_object()) {
        // A base member that is no map is read as an empty one, whatever
        // the overlay holds: a registration would otherwise meet a value it
        // cannot read.
        auto it = out.find(key);
        if (it != out.end() && !it->second.is_object()) it->second = Json::object();
        return;
    }
    auto it = out.find(key);
    if (it == out.end() || !it->second.is_object()) {
        Json merged = Json::object();
        if (it != out.end()) it->second = merged;
        else it = out.insert_or_assign(std::string(key), std::move(merged)).first;
    }
    auto& map = it->second.get_ref<JsonObject&>();
    for (const auto& [name, spec] : add->get_ref<const JsonObject&>()) map.insert_or_assign(std::string(name), spec);
}

}  // namespace

Json merge_one(const Json& base, const Json& overlay) {
    Json out = base;
    if (!out.is_object()) return out;
    auto& obj = out.get_ref<JsonObject&>();
    merge_map(obj, overlay, "fields");
    merge_map(obj, overlay, "relations");
    for (std::string_view key : {"read", "write", "idPrefix", "collection", "computes", "indexes"})
        if (const Json* v = json::member(overlay, key)) obj.insert_or_assign(std::string(key), *v);
    return out;
}

Json merge_schema(const Json& base, const Json& overlay) {
    const JsonArray& bases = array_or_empty(base);
    const JsonArray& overlays = array_or_empty(overlay);
    Json out = Json::array();
    for (const Json& b : bases) {
        const std::string name = name_of(b);
        const Json* match = nullptr;
        for (const Json& o : overlays)
            if (has_string_name(o, name)) {
                match = &o;
                break;
            }
        out.push_back(match ? merge_one(b, *match) : b);
    }
    for (const Json& o : overlays) {
        const std::string name = name_of(o);
        bool named = false;
        for (const Json& b : bases) named = named || has_string_name(b, name);
        if (!named) out.push_back(o);
    }
    return out;
}

}  // namespace kelvara::dialect::overlay
