// Host methods of configuration: the switches of a Registry.
#pragma once

#include "api/state.hpp"
#include "types/profile.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::api {

void set_require_context(State& state, bool require);
bool require_context(const State& state);

void set_profile(State& state, types::Profile profile);
// "standard" or "text2query".
std::string profile(const State& state);

void set_exempt_roles(State& state, std::vector<std::string> roles);
void set_deny_write_roles(State& state, std::vector<std::string> roles);
// "open" or "closed"; throws "未知 unconfigured_policy: …" otherwise.
void set_unconfigured_policy(State& state, std::string_view policy);
void set_meta_policy(State& state, bool closed, std::vector<std::string> roles);

}  // namespace kelvara::api
