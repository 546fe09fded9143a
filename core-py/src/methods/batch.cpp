// Batch writes, upserts and nested mutations.
//
// plan_insert_many runs synchronous computes for its "returns" documents
// through the callback bridge.
#include "api/batch.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// Each planning method takes shared access to the Registry, so a callback running under one may
// call other reading methods, but set_fn or clear_fns fail there with "Already borrowed".
void add_batch(RegistryClass& cls) {
    // Only this method hands the core the callback bridge, so synchronous computes of its
    // "returns" documents call the Python callbacks in the table; docs is moved into the core
    // because the converted value is not used again here.
    cls.def("plan_insert_many",
            shared([](const PyRegistry& r, std::string_view model, JsonArg docs, std::int64_t now, JsonArg new_ids,
                      CtxArg ctx, OptJsonArg route) {
                return api::plan_insert_many(r.state, model, std::move(docs.value), now, new_ids.value, ctx.get(), &r.bridge,
                                             route.value);
            }),
            "model"_a, "docs"_a.none() = nb::none(), "now"_a = 0, "new_ids"_a.none() = nb::none(),
            "ctx"_a.none() = nb::none(), "route_override"_a.none() = nb::none());
    // No bridge is passed, so this plan cannot reach any host callback; condition and data may be
    // None or omitted.
    cls.def("plan_update_many",
            shared([](const PyRegistry& r, std::string_view model, JsonArg condition, JsonArg data, std::int64_t now,
                      CtxArg ctx, OptJsonArg route) {
                return api::plan_update_many(r.state, model, condition.value, data.value, now, ctx.get(), route.value);
            }),
            "model"_a, "condition"_a.none() = nb::none(), "data"_a.none() = nb::none(), "now"_a = 0,
            "ctx"_a.none() = nb::none(), "route_override"_a.none() = nb::none());
    // When omitted, now is 0 and new_id is an empty string; condition, data and options may be
    // None.
    cls.def("plan_upsert",
            shared([](const PyRegistry& r, std::string_view model, JsonArg condition, JsonArg data, JsonArg options,
                      std::int64_t now, std::string_view new_id, CtxArg ctx, OptJsonArg route) {
                return api::plan_upsert(r.state, model, condition.value, data.value, options.value, now, new_id,
                                        ctx.get(), route.value);
            }),
            "model"_a, "condition"_a.none() = nb::none(), "data"_a.none() = nb::none(),
            "options"_a.none() = nb::none(), "now"_a = 0, "new_id"_a = "", "ctx"_a.none() = nb::none(),
            "route_override"_a.none() = nb::none());
    // Like plan_update_many, this runs without the bridge; new_ids and route_override may be None.
    cls.def("plan_mutation",
            shared([](const PyRegistry& r, std::string_view model, JsonArg data, std::int64_t now, JsonArg new_ids,
                      CtxArg ctx, OptJsonArg route) {
                return api::plan_mutation(r.state, model, data.value, now, new_ids.value, ctx.get(), route.value);
            }),
            "model"_a, "data"_a.none() = nb::none(), "now"_a = 0, "new_ids"_a.none() = nb::none(),
            "ctx"_a.none() = nb::none(), "route_override"_a.none() = nb::none());
}

}  // namespace kelvara::py
