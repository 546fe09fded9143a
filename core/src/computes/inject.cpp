// Dependency injection and stripping.
//
// Only first-level relations are injected (a dependency's nested selections
// and arguments are ignored), which is also all that stripping ever has to
// undo. Dependency lists are short, so membership tests are linear scans
// that keep first-mention order without a side index.
#include "computes/inject.hpp"

#include "json/members.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/white_space.hpp"
#include "types/names.hpp"

#include <algorithm>
#include <map>

namespace kelvara::computes::inject {

using json::erase_member;

namespace {

// Written in place of a field list for a relation that was injected whole, and read back by
// from_value to set Injected::all.
constexpr std::string_view kAll = "__all__";

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Json string_array(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const std::string& n : names) out.push_back(n);
    return out;
}

// Non-string elements are skipped silently, so a malformed list loses entries rather than failing.
std::vector<std::string> strings_of(const Json& array) {
    std::vector<std::string> out;
    for (const Json& e : array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Calls visit(trimmed dependency) for every dependency of every asynchronous
// compute, in declaration order, skipping "" and "_id".
template <class Visit>
void for_each_async_dep(const schema::Schema& schema, Visit visit) {
    // Only computes with an asynchronous function contribute dependencies; synchronous ones never
    // cause injection.
    for (const auto& [name, def] : schema.computes) {
        if (!def.async_fn) continue;
        for (const std::string& raw : def.depends) {
            // The same white space as GQL text, so a dependency reads the
            // same here as in the projection and the parser.
            const std::string_view dep = pipeline::text::trim_white_space(raw);
            if (dep.empty() || dep == "_id") continue;
            visit(dep);
        }
    }
}

// Callers check is_object before calling, since the object reference is taken unconditionally.
void erase_members(Json& obj, const std::vector<std::string>& names) {
    auto& members = obj.get_ref<JsonObject&>();
    for (const std::string& n : names) erase_member(members, n);
}

// "addr.city" gives "addr"; a path without a dot is returned whole.
std::string_view head(std::string_view path) { return path.substr(0, path.find('.')); }

// The caller's own root selection as stripping needs it: whole names, and
// the sub-paths selected under each object field.
struct Selection {
    // Splits only at the first dot: ["name", "addr.city"] gives whole {name} and parts {addr:
    // {city}}.
    explicit Selection(std::span<const std::string> fields) {
        for (const std::string& f : fields) {
            const auto dot = f.find('.');
            if (dot == std::string::npos) whole.insert(f);
            else parts[f.substr(0, dot)].insert(f.substr(dot + 1));
        }
    }
    NameSet whole;
    std::map<std::string, NameSet, std::less<>> parts;

    const NameSet* parts_of(std::string_view h) const {
        auto it = parts.find(h);
        return it == parts.end() ? nullptr : &it->second;
    }
};

// Removes an injected root field from one document unless the caller's own selection covers it: a
// head selected whole is never touched.
void strip_root_field(JsonObject& members, const std::string& f, const Selection& sel) {
    const std::string_view h = head(f);
    if (sel.whole.contains(h)) return;
    const NameSet* kept = sel.parts_of(h);
    if (h.size() == f.size()) {
        auto it = members.find(h);
        if (it == members.end()) return;
        // For a plain name, the member goes entirely when the caller selected nothing under it;
        // when the caller selected sub-paths, only those members of the object are kept.
        if (!kept) {
            members.erase(it);
        } else if (it->second.is_object()) {
            it->second.get_ref<JsonObject&>().erase_if([&](const JsonMember& m) { return !kept->contains(m.first); });
        }
        return;
    }
    erase_member(members, f);  // a member literally named with the dot
    auto it = members.find(h);
    if (it == members.end() || !it->second.is_object()) return;
    auto& sub = it->second.get_ref<JsonObject&>();
    const std::string_view rest = std::string_view(f).substr(h.size() + 1);
    if (kept && kept->contains(rest)) return;
    // With f = "addr.zip" and nothing selected under addr, {addr: {zip: 1}} loses zip and then the
    // emptied addr as well; if the caller selected addr.city, an emptied addr is kept.
    if (sub.erase(rest) && sub.empty() && !kept) members.erase(it);
}

}  // namespace

Json RelDep::to_value() const { return Json{{"fields", string_array(fields)}, {"name", name}}; }

// The "relations" and "fields" keys are omitted when empty, and the whole is wrapped under
// "inject".
Json InjectInfo::to_value() const {
    Json inner = Json::object();
    if (!relations.empty()) {
        Json rels = Json::object();
        for (const auto& [name, added] : relations)
            rels[name] = added.all ? Json(kAll) : string_array(added.fields);
        inner["relations"] = std::move(rels);
    }
    if (!fields.empty()) inner["fields"] = string_array(fields);
    return Json{{"inject", std::move(inner)}};
}

// Accepts the wrapped or bare form; a relation entry that is neither an array nor the all marker
// is dropped.
InjectInfo InjectInfo::from_value(const Json& value) {
    const Json* wrapped = json::member(value, "inject");
    const Json& x = wrapped ? *wrapped : value;
    InjectInfo info;
    if (const Json* rels = json::member(x, "relations"); rels && rels->is_object()) {
        for (const auto& [name, added] : rels->get_ref<const JsonObject&>()) {
            if (added.is_array()) info.relations.emplace_back(name, Injected{false, strings_of(added)});
            else if (added.is_string() && added.str() == kAll)
                info.relations.emplace_back(name, Injected{true, {}});
        }
    }
    if (const Json* fields = json::member(x, "fields"); fields && fields->is_array()) info.fields = strings_of(*fields);
    return info;
}

// Linear search keeps first-mention order; a new relation starts with no fields.
RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name) {
    for (RelDep& d : deps)
        if (d.name == name) return d;
    return deps.emplace_back(RelDep{std::string(name), {}});
}

std::vector<RelDep> collect_rel_deps(const schema::Schema& schema) {
    std::vector<RelDep> deps;
    for_each_async_dep(schema, [&](std::string_view dep) {
        // A dependency containing "{" is parsed as a GQL selection; it counts only when its model
        // is a relation, and its fields other than "_id" are merged without duplicates.
        if (dep.find('{') != std::string_view::npos) {
            const pipeline::ast::Ast sel = pipeline::parse::parse_gql(dep);
            if (!schema.relation(sel.model)) return;
            RelDep& slot = dep_slot(deps, sel.model);
            for (const std::string& f : sel.fields)
                if (f != "_id" && !contains(slot.fields, f)) slot.fields.push_back(f);
        } else if (schema.relation(dep)) {
            // A bare relation name creates a slot with no fields, which later only ensures the
            // relation is selected.
            dep_slot(deps, dep);
        }
    });
    return deps;
}

InjectInfo inject_into_ast(std::vector<pipeline::ast::RelSel>& selections, const std::vector<RelDep>& deps) {
    InjectInfo info;
    for (const RelDep& d : deps) {
        // Of two selections of one relation the later is the one joined into
        // the documents (and the one the AST's JSON form keeps), so that is
        // where missing fields must go.
        auto rsel = std::find_if(selections.rbegin(), selections.rend(),
                                 [&](const pipeline::ast::RelSel& s) { return s.name == d.name; });
        // A relation the caller did not select is added with the dependency fields and recorded as
        // injected whole, so stripping removes the entire relation later.
        if (rsel == selections.rend()) {
            selections.push_back({d.name, pipeline::ast::RelAst{{}, d.fields, {}}});
            info.relations.emplace_back(d.name, Injected{true, {}});
            continue;
        }
        std::vector<std::string> added;
        for (const std::string& f : d.fields) {
            if (contains(rsel->ast.fields, f)) continue;
            rsel->ast.fields.push_back(f);
            added.push_back(f);
        }
        // When the caller already selected every needed field, nothing is recorded and nothing
        // will be stripped.
        if (!added.empty()) info.relations.emplace_back(d.name, Injected{false, std::move(added)});
    }
    return info;
}

InjectInfo merge_depends_into_ast(std::vector<pipeline::ast::RelSel>& selections, const schema::Schema& schema) {
    const std::vector<RelDep> deps = collect_rel_deps(schema);
    // Without relation dependencies the selections are left untouched and an empty record is
    // returned.
    if (deps.empty()) return {};
    return inject_into_ast(selections, deps);
}

std::vector<std::string> collect_field_deps(std::vector<std::string>& fields, const schema::Schema& schema) {
    std::vector<std::string> added;
    for_each_async_dep(schema, [&](std::string_view dep) {
        // Relation dependencies are handled by merge_depends_into_ast and skipped here.
        if (dep.find('{') != std::string_view::npos || schema.relation(dep)) return;
        // Selecting the head covers a sub-path: with "addr" in fields, "addr.city" is not added;
        // the check against fields also stops a dependency shared by two computes from being added
        // twice.
        if (contains(fields, dep) || contains(fields, head(dep))) return;
        fields.emplace_back(dep);
        added.emplace_back(dep);
    });
    return added;
}

// `selected` is the caller's root selection, so a field both injected and asked for by the caller
// survives.
void strip_dep_injected(const InjectInfo& info, JsonArray& items, std::span<const std::string> selected) {
    if (info.empty()) return;
    const Selection sel(selected);
    for (Json& item : items) {
        if (!item.is_object()) continue;
        auto& members = item.get_ref<JsonObject&>();
        for (const std::string& f : info.fields) strip_root_field(members, f, sel);
        for (const auto& [name, added] : info.relations) {
            auto it = members.find(name);
            if (it == members.end()) continue;
            if (added.all) {
                members.erase(it);
            } else if (it->second.is_object()) {
                erase_members(it->second, added.fields);
            } else if (it->second.is_array()) {
                for (Json& e : it->second)
                    if (e.is_object()) erase_members(e, added.fields);
            }
        }
    }
}

}  // namespace kelvara::computes::inject
