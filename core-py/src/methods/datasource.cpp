// Data-source lookups: a model's declared source name and its resolved kind.
#include "api/datasource.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// Both lookups only read the state under shared access, so a callback may call them.
void add_datasource(RegistryClass& cls) {
    cls.def("schema_datasource", shared([](const PyRegistry& r, std::string_view schema_name) {
                return api::schema_datasource(r.state, schema_name);
            }),
            "schema_name"_a);
    // config may be None or omitted; otherwise it is converted to JSON first.
    cls.def("resolve_datasource", shared([](const PyRegistry& r, std::string_view schema_name, JsonArg config) {
                return api::resolve_datasource(r.state, schema_name, config.value);
            }),
            "schema_name"_a, "config"_a.none() = nb::none());
}

}  // namespace kelvara::py
