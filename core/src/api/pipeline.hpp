// Host methods of the pipeline group.
#pragma once

#include "api/state.hpp"

#include <string_view>

namespace kelvara::api {

// {"ast", "pipeline", "projection", "tokens"} of one query.
Json build_pipeline(const State& state, std::string_view gql, const Json& params, const Context* ctx);

}  // namespace kelvara::api
