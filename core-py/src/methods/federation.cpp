// Federation: a query split into fetch units per data source, and the
// in-memory merge of their results.
#include "api/federation.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

void add_federation(RegistryClass& cls) {
    cls.def("plan_federated",
            shared([](const PyRegistry& r, std::string_view gql, ParamsArg params, CtxArg ctx, JsonArg ds_config) {
                return api::plan_federated(r.state, gql, std::move(params.value), ctx.get(), ds_config.value);
            }),
            "gql"_a, "params"_a.none() = nb::none(), "ctx"_a.none() = nb::none(), "ds_config"_a.none() = nb::none());
    cls.def("merge_federated", shared([](const PyRegistry&, JsonArg plan, JsonArg results) {
                return api::merge_federated(plan.value, std::move(results.value));
            }),
            "plan"_a.none(), "results"_a.none());
}

}  // namespace kelvara::py
