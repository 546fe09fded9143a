// Host methods of the RBAC policy: installing it and asking its decisions.
#pragma once

#include "api/state.hpp"
#include "rbac/policy.hpp"

#include <optional>
#include <string_view>

namespace kelvara::api {

// Installs a policy (replaced only when it parses whole) or, given none,
// removes the installed one.
void set_rbac(State& state, const std::optional<Json>& policy);
bool rbac_enabled(const State& state);

// "read" or a write action; a bad action name fails before the model lookup.
bool rbac_can(const State& state, std::string_view model, std::string_view action, const Context* ctx);
// The row condition RBAC adds for a row action; null when none.
Json rbac_row_condition(const State& state, std::string_view model, rbac::Action action, const Context* ctx);
// The static field lists narrowed by RBAC.
Json rbac_readable_fields(const State& state, std::string_view model, const Context* ctx);
Json rbac_writable_fields(const State& state, std::string_view model, const Context* ctx);

}  // namespace kelvara::api
