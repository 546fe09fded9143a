// The write-permission decision and its creator probe.
//
// The order of the checks matters: deny-write roles and RBAC's action
// refusal come before any probe, so a caller who may not write at all is
// refused on the first call rather than asked for a document. A caller who
// writes only through "creator" is never allowed on the model-level answer
// alone (which "creator" gives to every signed-in user): they go through the
// probe, and their write is confined to their own documents.
#include "command/write/write_perm.hpp"

#include "command/cmd.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "permission/rules.hpp"
#include "rbac/decide.hpp"
#include "types/truthy.hpp"

#include <algorithm>

namespace kelvara::command::write {

namespace {

constexpr std::string_view kCreator = "creator";

Json probe_command(const schema::Schema& schema, const Json& condition, const std::vector<std::string>& fields) {
    Json projection = Json::object();
    JsonObject& p = projection.get_ref<JsonObject&>();
    p.insert_or_assign(std::string(format::kId), 1);
    p.insert_or_assign(std::string(format::kCreatedBy), 1);
    for (const std::string& f : fields) p.insert_or_assign(f, 1);
    return cmd::cmd_find_one(schema, condition, std::move(projection));
}

Json owner_of(const permission::Context& ctx) {
    Json owner = Json::object();
    owner.get_ref<JsonObject&>().insert_or_assign(std::string(format::kCreatedBy), *ctx.user_id);
    return owner;
}

}  // namespace

ProbeState probe_state(std::optional<bool> probe_found, const std::optional<Json>& probe_doc) {
    if (!probe_found) return ProbeState::None;
    if (!*probe_found || !probe_doc || probe_doc->is_null()) return ProbeState::NotFound;
    return ProbeState::Found;
}

Json WriteDecision::restrict(Json filter) const {
    if (owner) filter = *permission::with_owner_condition(std::optional<Json>(std::move(filter)), owner);
    if (row) filter = *rbac::with_row_condition(std::optional<Json>(std::move(filter)), row);
    return filter;
}

bool has_creator_permission(const schema::Schema& schema) {
    auto has = [](const OptRoleList& list) {
        return list && std::find(list->begin(), list->end(), kCreator) != list->end();
    };
    return has(schema.read) || has(schema.write);
}

bool writes_only_as_creator(const env::PlanEnv& env, const schema::Schema& schema) {
    return permission::decided_per_document(env.settings.rules, env.ctx, schema.write);
}

bool ownership_is_enforced(const env::PlanEnv& env) {
    return env.ctx && !env.ctx->internal && !permission::has_any(*env.ctx, env.settings.rules.exempt_roles);
}

WriteDecision check_write_perm(const env::PlanEnv& env, const schema::Schema& schema, const Json& condition,
                               std::string_view denial, ProbeState probe, const std::optional<Json>& probe_doc,
                               rbac::Action action) {
    const permission::Context* ctx = env.ctx;
    WriteDecision d;
    if (!ctx) return d;
    const permission::RoleRules& rules = env.settings.rules;
    if (permission::has_any(*ctx, rules.deny_write_roles)) throw CoreError(std::string(denial));
    const rbac::Rules rbac_rules = env.settings.rbac_rules();
    rbac::ensure_write(rbac_rules, schema, ctx, action);
    d.row = rbac::row_condition(rbac_rules, schema, ctx, action);
    const bool creator_only = writes_only_as_creator(env, schema);
    const bool targeted = types::is_truthy(condition);

    if (!creator_only && permission::can_write_schema(rules, schema, ctx)) {
        if (!d.row || !targeted) return d;
        switch (probe) {
            case ProbeState::None:
                d.needs_probe = probe_command(schema, condition, rbac::probe_condition_fields(rbac_rules, schema, ctx, action));
                return d;
            case ProbeState::NotFound: throw CoreError(std::string(denial));
            case ProbeState::Found: rbac::ensure_write_on_doc(rbac_rules, schema, ctx, action, *probe_doc); return d;
        }
    }

    const bool creator_listed =
        schema.write && std::find(schema.write->begin(), schema.write->end(), kCreator) != schema.write->end();
    if (creator_listed && targeted) {
        switch (probe) {
            case ProbeState::None:
                d.needs_probe = probe_command(schema, condition, rbac::probe_condition_fields(rbac_rules, schema, ctx, action));
                return d;
            case ProbeState::NotFound: throw CoreError(std::string(denial));
            case ProbeState::Found:
                if (!permission::evaluate(rules, ctx, schema.write, &*probe_doc)) throw CoreError(std::string(denial));
                if (d.row) rbac::ensure_write_on_doc(rbac_rules, schema, ctx, action, *probe_doc);
                // Admitted through "creator": the write may touch only the caller's documents.
                if (ctx->has_user()) d.owner = owner_of(*ctx);
                return d;
        }
    }
    throw CoreError(std::string(denial));
}

}  // namespace kelvara::command::write
