// Deciding an AccessView: one pass over the static rules, one RBAC decision.
#include "env/access.hpp"

#include "env/plan_env.hpp"
#include "env/settings.hpp"
#include "error/core_error.hpp"
#include "permission/rules.hpp"

namespace kelvara::env {

bool AccessView::field_readable(const schema::Schema& schema, std::string_view path) const {
    const std::string_view head = permission::path_head(path);
    if (static_readable_fields && schema.field(head) && !static_readable_fields->contains(head)) return false;
    return !rbac_read_fields || rbac_read_fields->contains(head);
}

bool AccessView::relation_readable(std::string_view name) const {
    return !readable_relations || readable_relations->contains(name);
}

void AccessView::ensure_readable(const schema::Schema& schema) const {
    if (!model_readable) throw CoreError(std::string(kNoAccess));
    if (!rbac_readable) rbac::deny(schema.name, rbac::Action::Read);
}

AccessView decide_access(const Settings& settings, const schema::Schema& schema, const permission::Context* ctx) {
    AccessView v;
    const permission::RoleRules& rules = settings.rules;
    const rbac::Rules rbac_rules = settings.rbac_rules();
    v.owner_condition = permission::owner_condition(rules, schema, ctx);
    v.read_row_condition = rbac::row_condition(rbac_rules, schema, ctx, rbac::Action::Read);
    if (!ctx) return v;

    v.model_readable = permission::evaluate(rules, ctx, schema.read);
    v.static_readable_fields = permission::get_readable_fields(rules, schema, ctx);
    v.readable_relations = permission::get_readable_relations(rules, schema, ctx);
    OptNameSet computes = permission::get_readable_computes(rules, schema, ctx);
    OptNameSet writable = permission::get_writable_fields(rules, schema, ctx);

    std::optional<rbac::ModelDecision> d = rbac::decision_for(rbac_rules, ctx, schema.name);
    if (!d) {
        v.readable_fields = v.static_readable_fields;
        v.readable_computes = std::move(computes);
        v.writable_fields = std::move(writable);
        return v;
    }
    v.rbac_readable = rbac::has_action(d->actions, rbac::Action::Read);
    v.rbac_read_fields = d->read_fields;
    v.readable_fields = rbac::narrow(v.static_readable_fields, d->read_fields);
    v.readable_computes = rbac::narrow(std::move(computes), d->read_fields);
    v.writable_fields = rbac::narrow(std::move(writable), std::move(d->write_fields));
    return v;
}

const AccessView& PlanEnv::access(const schema::Schema& schema) const {
    auto it = views_.find(schema.name);
    if (it == views_.end())
        it = views_.emplace(schema.name, std::make_unique<AccessView>(decide_access(settings, schema, ctx))).first;
    return *it->second;
}

}  // namespace kelvara::env
