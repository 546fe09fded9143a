// Federated planning and merging.
#include "api/federation.hpp"

#include "federation/merge.hpp"
#include "federation/plan.hpp"

namespace kelvara::api {

// The params are moved into the planner; the context affects only the environment that the planner
// receives.
Json plan_federated(const State& state, std::string_view gql, Json params, const Context* ctx,
                    const Json& ds_config) {
    return federation::plan::plan_federated(state.env(ctx), gql, std::move(params), ds_config);
}

// The plan is read only, while the units' results are moved in and consumed by the merge.
Json merge_federated(const Json& plan, Json results) {
    return federation::merge::merge_federated(plan, std::move(results));
}

}  // namespace kelvara::api
