/*
 * Applies a host route override to a finished plan once the profile allows it.
 */
#include "api/route.hpp"

#include "command/cmd.hpp"
#include "types/profile.hpp"

namespace kelvara::api {

Json with_route_override(const State& state, Json plan, const std::optional<Json>& route_override) {
    // Absent and JSON null both count as not given.
    const bool given = route_override && !route_override->is_null();
    types::ensure_route_override_allowed(state.settings.profile, given);
    if (given) command::cmd::apply_route_override(plan, *route_override);
    return plan;
}

}  // namespace kelvara::api
