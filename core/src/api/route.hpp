// The host's route override of a plan: refused in text2query, otherwise
// applied to every command of the plan after it is computed.
#pragma once

#include "api/state.hpp"
#include "json/json.hpp"

#include <optional>

namespace kelvara::api {

Json with_route_override(const State& state, Json plan, const std::optional<Json>& route_override);

}  // namespace kelvara::api
