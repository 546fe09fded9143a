// Registration, archive derivation and lookups of the schema registry.
#include "schema/registry.hpp"

#include "error/core_error.hpp"
#include "types/truthy.hpp"

namespace kelvara::schema {

namespace registry {

namespace {

// Appended to a model's name to name its archive ("User" gives "UserDeleted"); a name that already
// ends in it is taken as an archive, so no archive of an archive is derived.
constexpr std::string_view kArchiveSuffix = "Deleted";

// An optional namespace as the messages render it: None or Some("ns").
std::string render_ns(std::optional<std::string_view> ns) {
    // The present case goes through the compact JSON writer, so the namespace shows quoted and
    // escaped: ns becomes Some("ns").
    if (!ns) return "None";
    return "Some(" + json::compact(Json(std::string(*ns))) + ")";
}

// The overload for an owned namespace forwards through a view, so both forms render the same way.
std::string render_ns(const std::optional<std::string>& ns) {
    return ns ? render_ns(std::optional<std::string_view>(*ns)) : "None";
}

// An empty namespace counts as none, so a lookup with "" matches the models declared without a
// namespace.
std::optional<std::string_view> normalize_ns(std::optional<std::string_view> ns) {
    if (ns && ns->empty()) return std::nullopt;
    return ns;
}

// Two absent namespaces match, and a present one matches only an equal present one, so a
// namespaced model never answers a lookup without a namespace.
bool same_ns(const Schema& s, std::optional<std::string_view> ns) {
    if (!s.namespace_) return !ns;
    return ns && *s.namespace_ == *ns;
}

// Throws the location conflict of `schema` with a registered model of
// another name, or with `beside`, registered in the same call. A model of
// the same name is being replaced and does not count.
void check_location_free(const std::map<std::string, Schema, std::less<>>& schemas, const Schema& schema,
                         const Schema* beside) {
    // The location is the triple of collection, source and namespace; all three must be equal to
    // conflict. For example, with "Sale" at (pg, None, orders), registering "Order" with
    // collection "orders" on pg and no namespace throws, naming Sale.
    auto check = [&](const std::string& other_name, const Schema& other) {
        if (other_name == schema.name) return;
        if (other.collection == schema.collection && other.source() == schema.source() &&
            other.namespace_ == schema.namespace_)
            throw CoreError("定位三元组冲突: (" + std::string(schema.source()) + ", " + render_ns(schema.namespace_) +
                            ", " + schema.collection + ") 已被 schema `" + other_name + "`（collection = " +
                            other.collection + "）占用");
    };
    // When beside is given, the stored model of the same name is about to be replaced, so it is
    // skipped and the new one is checked in its place below.
    for (const auto& [other_name, other] : schemas) {
        // The model registered beside this one replaces its namesake.
        if (beside && other_name == beside->name) continue;
        check(other_name, other);
    }
    // The archive must not collide with the model registered in the same call either.
    if (beside) check(beside->name, *beside);
}

// The archive definition derived from a model's definition.
Json archive_definition(const Json& defn, const std::string& name, const std::string& collection) {
    Json fields = Json::object();
    // Fields are copied only when "fields" is an object; otherwise the archive starts with no
    // fields but deletedAt.
    if (const Json* f = json::member(defn, "fields"); f && f->is_object()) fields = *f;
    fields["deletedAt"] = Json{{"type", "number"}};
    // The archive's _id keeps its other settings but loses "strategy".
    if (Json* id = json::member(fields, "_id"); id && id->is_object()) id->get_ref<JsonObject&>().erase("strategy");

    // "_isArchive" marks the result as an archive, so it never derives one of its own. For
    // example, model "User" stored in "users" gives "UserDeleted" stored in "users_deleted".
    Json archive = {
        {"name", name + std::string(kArchiveSuffix)},
        {"collection", collection + "_deleted"},
        {"idPrefix", ""},
        {"_isArchive", true},
        {"fields", std::move(fields)},
    };
    const Json* indexes = json::member(defn, "indexes");
    // The archive gets the model's indexes, or an empty list when the model declares none.
    archive["indexes"] = indexes ? *indexes : Json::array();
    // Datasource and namespace are copied only when present, so the archive resolves to the same
    // datasource and namespace as its model.
    if (const Json* ds = json::member(defn, "datasource")) archive["datasource"] = *ds;
    if (const Json* ns = json::member(defn, "namespace")) archive["namespace"] = *ns;
    return archive;
}

}  // namespace

JsonString Registry::definition_name(const Json& defn) {
    if (!defn.is_object()) throw CoreError("schema 定义必须是对象");
    const auto name = json::string_member(defn, "name");
    if (!name) throw CoreError("schema 缺少 name");
    return *name;
}

void Registry::register_defn(const Json& defn) {
    const std::string name(definition_name(defn));

    const auto coll = json::string_member(defn, "collection");
    // An absent or empty collection falls back to the model's name, so "User" with no collection
    // is stored at "User".
    std::string collection = coll && !coll->empty() ? std::string(*coll) : name;
    Schema schema = build_schema(defn, name, collection);
    // This checks only against the stored models; the archive is checked against this model
    // further down.
    check_location_free(schemas_, schema, nullptr);

    // The archive is built and checked before anything is stored, so that a
    // registration fails whole or succeeds whole.
    std::optional<Schema> archive;
    const Json* is_archive = json::member(defn, "_isArchive");
    // Both tests are needed: a definition flagged with a truthy "_isArchive" derives nothing, and
    // neither does a name such as "UserDeleted" registered directly.
    if (!(is_archive && types::is_truthy(*is_archive)) && !schema.name.ends_with(kArchiveSuffix)) {
        const Json archive_defn = archive_definition(defn, schema.name, collection);
        // Both lookups have values because archive_definition always writes "name" and
        // "collection" as strings.
        archive = build_schema(archive_defn, *json::string_member(archive_defn, "name"),
                               *json::string_member(archive_defn, "collection"));
        // The new model is passed as beside, so its stored namesake is ignored and the new model
        // itself is checked.
        check_location_free(schemas_, *archive, &schema);
    }

    // The model is stored first and its archive second; the null entry stands for "no archive" and
    // is skipped.
    for (Schema* s : {&schema, archive ? &*archive : nullptr}) {
        if (!s) continue;
        // The name is copied before the move, because *s is moved into the map.
        std::string model_name = s->name;
        schemas_.insert_or_assign(model_name, std::move(*s));
        // names_ gets one entry for each store, in registration order, even when insert_or_assign
        // replaced a model of that name.
        names_.push_back(std::move(model_name));
    }
}

const Schema* Registry::find(std::string_view name) const {
    // The pointer points into the map: registering the same name again assigns over that entry,
    // and clear() ends it.
    auto it = schemas_.find(name);
    return it == schemas_.end() ? nullptr : &it->second;
}

const Schema& Registry::get(std::string_view name) const {
    if (const Schema* s = find(name)) return *s;
    throw CoreError("Schema 未注册: " + std::string(name));
}

void Registry::clear() {
    // Both containers are emptied together, so list() and the lookups agree.
    schemas_.clear();
    names_.clear();
}

const Schema& Registry::get_by_location(std::string_view source, std::optional<std::string_view> ns,
                                        std::string_view collection) const {
    // The scan runs in name order. The registration check keeps each location triple unique, so at
    // most one model matches.
    ns = normalize_ns(ns);
    for (const auto& [_, s] : schemas_)
        if (s.collection == collection && s.source() == source && same_ns(s, ns)) return s;
    throw CoreError("Schema 未定位（source = " + std::string(source) + ", namespace = " + render_ns(ns) +
                    ", collection = " + std::string(collection) + "）");
}

const Schema& Registry::get_for_command(std::string_view source, std::optional<std::string_view> ns,
                                        std::string_view collection) const {
    // An exact namespace match returns at once. Other namespaces at the same source and collection
    // are kept as candidates for a multi-tenant fallback.
    ns = normalize_ns(ns);
    std::vector<const Schema*> candidates;
    for (const auto& [_, s] : schemas_) {
        if (s.collection != collection || s.source() != source) continue;
        if (same_ns(s, ns)) return s;
        candidates.push_back(&s);
    }
    // No model shares the source and collection, so get_by_location finds nothing and throws its
    // own lookup error.
    if (candidates.empty()) return get_by_location(source, ns, collection);  // throws the lookup error
    if (candidates.size() == 1) return *candidates.front();
    // If there are several candidates, the one without a namespace is the structural declaration.
    // For example, a lookup of (pg, "t1", orders) against (pg, None, orders) and (pg, "t2",
    // orders) returns the first.
    for (const Schema* s : candidates)
        if (!s->namespace_) return *s;
    throw CoreError("命令定位 (" + std::string(source) + ", " + render_ns(ns) + ", " + std::string(collection) +
                    ") 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
}

// An unregistered name throws through get rather than returning an empty value.
std::optional<std::string> Registry::schema_datasource(std::string_view name) const { return get(name).datasource; }

}  // namespace registry
}  // namespace kelvara::schema
