// Static permission queries: the questions the planners ask, for the host.
#include "api/perm.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// Every method here is wrapped in shared() and takes the registry as const, so none of them can
// change r.state. In each one, ctx may be omitted or None, and ctx.get() hands the converted
// context to the api function of the same name.
void add_perm(RegistryClass& cls) {
    cls.def("can_read", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::can_read(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    cls.def("can_write", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::can_write(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    cls.def("should_inject_owner", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::should_inject_owner(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    // The optional condition comes after ctx and defaults to None. It is moved out of its argument
    // wrapper into api::merge_owner_condition instead of being passed as an lvalue.
    cls.def("merge_owner_condition",
            shared([](const PyRegistry& r, std::string_view model, CtxArg ctx, OptJsonArg condition) {
                return api::merge_owner_condition(r.state, model, ctx.get(), std::move(condition.value));
            }),
            "model"_a, "ctx"_a.none() = nb::none(), "condition"_a.none() = nb::none());

    // The four field and relation lists below take the same model and optional ctx. They differ
    // only in the api function they reach.
    cls.def("readable_fields", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::readable_fields(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    cls.def("readable_relations", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::readable_relations(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    cls.def("readable_computes", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::readable_computes(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    cls.def("writable_fields", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::writable_fields(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    // data is a JsonArg, not an OptJsonArg, yet it defaults to None. An omitted document therefore
    // still goes through JsonArg's conversion, and its value is moved into the api call.
    cls.def("filter_writable_data", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx, JsonArg data) {
                return api::filter_writable_data(r.state, model, ctx.get(), std::move(data.value));
            }),
            "model"_a, "ctx"_a.none() = nb::none(), "data"_a.none() = nb::none());
}

}  // namespace kelvara::py
