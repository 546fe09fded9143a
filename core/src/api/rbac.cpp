// The RBAC policy switch and the RBAC queries.
#include "api/rbac.hpp"

#include "permission/rules.hpp"
#include "rbac/decide.hpp"

namespace kelvara::api {

void set_rbac(State& state, const std::optional<Json>& policy) {
    if (!policy) {
        state.settings.rbac.reset();
        return;
    }
    // Parsing and the owner-field checks against every registered model both run before the
    // assignment, so a failure in either leaves the installed policy untouched.
    rbac::RbacPolicy parsed = rbac::RbacPolicy::from_json(*policy);
    for (const std::string& name : state.registry.list()) rbac::check_owner_fields(parsed, state.registry.get(name));
    state.settings.rbac = std::move(parsed);
}

bool rbac_enabled(const State& state) { return state.settings.rbac.has_value(); }

bool rbac_can(const State& state, std::string_view model, std::string_view action, const Context* ctx) {
    // The action name is converted before the model lookup, so an unknown action is reported even
    // for an unknown model.
    const rbac::Action a = rbac::action_from_str(action);
    return rbac::allows(state.settings.rbac_rules(), state.registry.get(model), ctx, a);
}

Json rbac_row_condition(const State& state, std::string_view model, rbac::Action action, const Context* ctx) {
    // row_condition gives no value when the policy adds no restriction; that case becomes JSON
    // null.
    return rbac::row_condition(state.settings.rbac_rules(), state.registry.get(model), ctx, action).value_or(Json());
}

Json rbac_readable_fields(const State& state, std::string_view model, const Context* ctx) {
    const schema::Schema& s = state.registry.get(model);
    // The permission rules give the static readable fields first; the RBAC overlay then narrows
    // that set, and name_list turns an absent set into null.
    return name_list(rbac::overlay_readable_fields(state.settings.rbac_rules(), s.name, ctx,
                                                   permission::get_readable_fields(state.settings.rules, s, ctx)));
}

Json rbac_writable_fields(const State& state, std::string_view model, const Context* ctx) {
    const schema::Schema& s = state.registry.get(model);
    return name_list(rbac::overlay_writable_fields(state.settings.rbac_rules(), s.name, ctx,
                                                   permission::get_writable_fields(state.settings.rules, s, ctx)));
}

}  // namespace kelvara::api
