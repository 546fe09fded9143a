// The host's view of one pipeline build.
#include "api/pipeline.hpp"

#include "pipeline/explain.hpp"

namespace kelvara::api {

Json build_pipeline(const State& state, std::string_view gql, const Json& params, const Context* ctx) {
    return pipeline::explain::build_pipeline_view(state.env(ctx), gql, params);
}

}  // namespace kelvara::api
