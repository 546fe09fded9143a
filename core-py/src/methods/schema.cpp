// Registration and schema lookups.
#include "api/schema.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// register, register_with_ctx and clear_schemas use exclusive() with a mutable registry.
// can_register, has and list use shared() with a const one.
void add_schema(RegistryClass& cls) {
    cls.def("register", exclusive([](PyRegistry& r, JsonArg defn) { api::register_defn(r.state, defn.value); }),
            "defn"_a.none());
    // In register_with_ctx and can_register, ctx has no default: it must be passed, though it may
    // be None.
    cls.def("register_with_ctx", exclusive([](PyRegistry& r, JsonArg defn, CtxArg ctx) {
                api::register_with_ctx(r.state, defn.value, ctx.get());
            }),
            "defn"_a.none(), "ctx"_a.none());
    cls.def("can_register", shared([](const PyRegistry& r, CtxArg ctx) { return api::can_register(r.state, ctx.get()); }),
            "ctx"_a.none());
    cls.def("has", shared([](const PyRegistry& r, std::string_view name) { return api::has(r.state, name); }), "name"_a);
    cls.def("list", shared([](const PyRegistry& r) { return api::list(r.state); }));
    cls.def("clear_schemas", exclusive([](PyRegistry& r) { api::clear_schemas(r.state); }));
}

}  // namespace kelvara::py
