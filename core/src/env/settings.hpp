// The switches of a Registry object, beside its schema registry.
//
// They are set only through the host's setters and read at the time of each
// decision; a new Registry is the only way back to the defaults.
#pragma once

#include "permission/context.hpp"
#include "permission/role_rules.hpp"
#include "rbac/decide.hpp"
#include "rbac/policy.hpp"
#include "types/profile.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::env {

// The definition-layer gate: when closed, only the internal context and the
// listed roles may register or replace definitions.
struct MetaPolicy {
    bool closed = false;
    std::vector<std::string> roles;
};

struct Settings {
    permission::RoleRules rules;
    MetaPolicy meta;
    std::optional<rbac::RbacPolicy> rbac;
    bool require_context = false;
    types::Profile profile = types::Profile::Standard;

    bool text2query() const { return profile == types::Profile::Text2Query; }
    // The installed policy together with the static role settings.
    rbac::Rules rbac_rules() const { return {rbac ? &*rbac : nullptr, rules}; }
};

// Whether the meta policy lets `ctx` register definitions.
bool can_register(const Settings& settings, const permission::Context* ctx);

// Throws the ERR_NO_CONTEXT refusal when no context is given and one is
// required, else the ERR_TEXT2QUERY refusal when no context is given in the
// text2query profile. Every planner that acts for a user starts with it.
void check_context_requirement(const Settings& settings, const permission::Context* ctx);

}  // namespace kelvara::env
