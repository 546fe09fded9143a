// Configuration switches.
#include "api/config.hpp"

namespace kelvara::api {

// Each switch is a plain assignment to the settings; nothing is checked here, and later planning
// reads the new value.
void set_require_context(State& state, bool require) { state.settings.require_context = require; }
bool require_context(const State& state) { return state.settings.require_context; }

void set_profile(State& state, types::Profile profile) { state.settings.profile = profile; }
std::string profile(const State& state) { return std::string(types::profile_name(state.settings.profile)); }

// The new list replaces the old one rather than adding to it.
void set_exempt_roles(State& state, std::vector<std::string> roles) {
    state.settings.rules.exempt_roles = std::move(roles);
}

void set_deny_write_roles(State& state, std::vector<std::string> roles) {
    state.settings.rules.deny_write_roles = std::move(roles);
}

// The policy is parsed before assignment, so an unknown value throws and leaves the previous
// policy in place.
void set_unconfigured_policy(State& state, std::string_view policy) {
    state.settings.rules.unconfigured = permission::unconfigured_policy_from_str_or_err(policy);
}

// The closed flag and its roles are replaced together as one pair.
void set_meta_policy(State& state, bool closed, std::vector<std::string> roles) {
    state.settings.meta = {closed, std::move(roles)};
}

}  // namespace kelvara::api
