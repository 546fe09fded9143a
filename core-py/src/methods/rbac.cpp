// The RBAC policy switch and the RBAC queries.
#include "api/rbac.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// set_rbac is the only method in this group wrapped in exclusive() with a non-const registry,
// since api::set_rbac receives r.state as mutable. policy has no default but may be None.
void add_rbac(RegistryClass& cls) {
    cls.def("set_rbac", exclusive([](PyRegistry& r, OptJsonArg policy) { api::set_rbac(r.state, policy.value); }),
            "policy"_a.none());
    // rbac_enabled takes no argument but the registry.
    cls.def("rbac_enabled", shared([](const PyRegistry& r) { return api::rbac_enabled(r.state); }));

    // Here the action reaches the api as a plain string view, unlike rbac_row_condition below,
    // whose RowActionArg converts it first.
    cls.def("rbac_can", shared([](const PyRegistry& r, std::string_view model, std::string_view action, CtxArg ctx) {
                return api::rbac_can(r.state, model, action, ctx.get());
            }),
            "model"_a, "action"_a, "ctx"_a.none() = nb::none());
    // The action is converted (and refused) before the model is looked up.
    cls.def("rbac_row_condition",
            shared([](const PyRegistry& r, std::string_view model, RowActionArg action, CtxArg ctx) {
                return api::rbac_row_condition(r.state, model, action.value, ctx.get());
            }),
            "model"_a, "action"_a, "ctx"_a.none() = nb::none());
    // The readable and writable field lists take only model and optional ctx, with no action.
    cls.def("rbac_readable_fields", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::rbac_readable_fields(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    cls.def("rbac_writable_fields", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::rbac_writable_fields(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
}

}  // namespace kelvara::py
