// Host methods of federation: splitting a query across data sources and
// merging the units' results.
#pragma once

#include "api/state.hpp"

#include <string_view>

namespace kelvara::api {

// The federation plan of a query under the data-source configuration
// (null: a single document-database source).
Json plan_federated(const State& state, std::string_view gql, Json params, const Context* ctx,
                    const Json& ds_config);
// The root documents with the related rows of every unit attached.
Json merge_federated(const Json& plan, Json results);

}  // namespace kelvara::api
