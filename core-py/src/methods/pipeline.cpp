// Host methods of the pipeline group.
#include "api/pipeline.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// build_pipeline only reads the registry. gql is required, while params and ctx may be None, and
// params.value is passed on without std::move.
void add_pipeline(RegistryClass& cls) {
    cls.def("build_pipeline", shared([](const PyRegistry& r, std::string_view gql, ParamsArg params, CtxArg ctx) {
                return api::build_pipeline(r.state, gql, params.value, ctx.get());
            }),
            "gql"_a, "params"_a.none() = nb::none(), "ctx"_a.none() = nb::none());
}

}  // namespace kelvara::py
