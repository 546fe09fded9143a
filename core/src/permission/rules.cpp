// Static role rules over the allow-lists declared in schemas.
#include "permission/rules.hpp"

#include "error/core_error.hpp"
#include "format/command.hpp"
#include "types/truthy.hpp"

#include <algorithm>

namespace kelvara::permission {

namespace {

// A pseudo-role matched against a document's creator, not against the context's role list.
constexpr std::string_view kCreator = "creator";

bool contains(const RoleList& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool exempt(const RoleRules& rules, const Context& ctx) { return has_any(ctx, rules.exempt_roles); }

// A null context yields nullopt rather than an empty set. Names are inserted with an end hint,
// which is cheap when items iterate in ascending name order; an item with no allow-list is always
// readable.
template <class Map, class Allow>
OptNameSet readable_names(const RoleRules& rules, const Map& items, const Context* ctx, Allow allow_of) {
    if (!ctx) return std::nullopt;
    NameSet out;
    for (const auto& [name, def] : items) {
        const OptRoleList& allow = allow_of(def);
        if (!allow || evaluate(rules, ctx, allow)) out.emplace_hint(out.end(), name);
    }
    return out;
}

}  // namespace

// The match is exact and case-sensitive; any other text throws CoreError.
UnconfiguredPolicy unconfigured_policy_from_str_or_err(std::string_view text) {
    if (text == "open") return UnconfiguredPolicy::Open;
    if (text == "closed") return UnconfiguredPolicy::Closed;
    throw CoreError("未知 unconfigured_policy: " + std::string(text) + "（仅 open / closed）");
}

// Returns the text before the first dot: "address.city" gives "address", and a path with no dot is
// returned whole.
std::string_view path_head(std::string_view path) { return path.substr(0, path.find('.')); }

// Checks run in order: null or internal context, exempt roles, missing or empty allow-list
// (unconfigured policy), a role match, then creator. With allow {"creator"} and user "u1", a null
// doc passes, and a doc passes only when its creator member equals "u1".
bool evaluate(const RoleRules& rules, const Context* ctx, const OptRoleList& allow, const Json* doc) {
    if (!ctx || ctx->internal) return true;
    if (exempt(rules, *ctx)) return true;
    if (!allow || allow->empty()) return rules.unconfigured == UnconfiguredPolicy::Open;
    if (has_any(*ctx, *allow)) return true;
    // "creator" speaks for a user: a context without a user id owns nothing,
    // and admitting it at model level would leave no owner condition to add.
    if (contains(*allow, kCreator) && ctx->has_user()) {
        if (!doc) return true;
        const auto created_by = json::string_member(*doc, format::kCreatedBy);
        return created_by && *created_by == *ctx->user_id;
    }
    return false;
}

// True exactly when evaluate would reach its creator branch, where the result depends on the
// document passed.
bool decided_per_document(const RoleRules& rules, const Context* ctx, const OptRoleList& allow) {
    if (!ctx || ctx->internal || exempt(rules, *ctx)) return false;
    if (!allow || allow->empty() || has_any(*ctx, *allow)) return false;
    return contains(*allow, kCreator) && ctx->has_user();
}

bool can_read_schema(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    return evaluate(rules, ctx, schema.read);
}

bool can_write_schema(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    // Deny roles are checked before the internal and exempt checks, so they block writes even for
    // those contexts.
    if (ctx && has_any(*ctx, rules.deny_write_roles)) return false;
    // An empty write list forbids writing outright; an empty read list falls
    // back to the unconfigured policy instead.
    if (ctx && !ctx->internal && !exempt(rules, *ctx) && schema.write && schema.write->empty()) return false;
    return evaluate(rules, ctx, schema.write);
}

OptNameSet get_readable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    return readable_names(rules, schema.fields, ctx, [](const schema::FieldDef& f) -> const OptRoleList& { return f.read; });
}

OptNameSet get_readable_relations(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    return readable_names(rules, schema.relations, ctx, [](const schema::RelationDef& r) -> const OptRoleList& { return r.read; });
}

OptNameSet get_readable_computes(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    if (!ctx) return std::nullopt;
    NameSet out;
    for (const auto& [name, def] : schema.computes)
        if (!def.read || evaluate(rules, ctx, def.read)) out.insert(name);
    return out;
}

// A field with its own write list is judged on that list alone, even when the model itself is not
// writable; other fields take the model's answer.
OptNameSet get_writable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    if (!ctx) return std::nullopt;
    const bool model_writable = can_write_schema(rules, schema, ctx);
    NameSet out;
    for (const auto& [name, def] : schema.fields) {
        const bool writable = def.write ? evaluate(rules, ctx, def.write) : model_writable;
        if (writable) out.emplace_hint(out.end(), name);
    }
    return out;
}

bool is_field_readable(const RoleRules& rules, const Schema& schema, const Context* ctx, std::string_view path) {
    const std::string_view head = path_head(path);
    // Only the path's head is looked up; unknown fields and a null context count as readable.
    if (!schema.field(head) || !ctx) return true;
    const schema::FieldDef& f = *schema.field(head);
    return !f.read || evaluate(rules, ctx, f.read);
}

bool is_relation_readable(const RoleRules& rules, const Schema& schema, const Context* ctx, std::string_view name) {
    // Unlike fields, a relation the schema does not declare is not readable once a context is
    // given.
    if (!ctx) return true;
    const schema::RelationDef* r = schema.relation(name);
    return r && (!r->read || evaluate(rules, ctx, r->read));
}

// With no writable set the data passes unchanged. "_id" is always kept, and keys are judged by
// their head, so "address.city" stays when "address" is writable.
Json filter_by_writable(Json data, const OptNameSet& writable) {
    if (!writable || !data.is_object()) return data;
    auto& obj = data.get_ref<JsonObject&>();
    for (auto it = obj.begin(); it != obj.end();) {
        if (it->first == "_id" || writable->contains(path_head(it->first))) ++it;
        else it = obj.erase(it);
    }
    return data;
}

Json filter_writable_data(const RoleRules& rules, const Schema& schema, const Context* ctx, Json data) {
    if (!ctx || !data.is_object()) return data;
    return filter_by_writable(std::move(data), get_writable_fields(rules, schema, ctx));
}

bool should_inject_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    // The owner condition applies only when creator is the sole route into the read list: if any
    // other listed role matches the context, reads are not narrowed.
    if (!ctx || !ctx->has_user() || ctx->internal || exempt(rules, *ctx)) return false;
    if (!schema.read || !contains(*schema.read, kCreator)) return false;
    for (const std::string& r : *schema.read)
        if (r != kCreator && has_any(*ctx, std::span<const std::string>(&r, 1))) return false;
    return true;
}

bool names_creator(const OptRoleList& allow) { return allow && contains(*allow, kCreator); }

// An absent user id becomes an empty string; owner_condition calls this only after has_user has
// been checked.
Json owned_by(const Context& ctx) { return Json{{format::kCreatedBy, ctx.user_id ? *ctx.user_id : std::string()}}; }

std::optional<Json> owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx) {
    if (!should_inject_owner_condition(rules, schema, ctx)) return std::nullopt;
    return owned_by(*ctx);
}

// A truthy condition is joined with the owner condition as {"$and": [condition, owner]}; an absent
// or falsy condition is replaced by owner alone.
std::optional<Json> with_owner_condition(std::optional<Json> condition, std::optional<Json> owner) {
    if (!owner) return condition;
    if (condition && types::is_truthy(*condition))
        return Json{{"$and", Json::array({std::move(*condition), std::move(*owner)})}};
    return owner;
}

std::optional<Json> merge_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx,
                                          std::optional<Json> condition) {
    return with_owner_condition(std::move(condition), owner_condition(rules, schema, ctx));
}

}  // namespace kelvara::permission
