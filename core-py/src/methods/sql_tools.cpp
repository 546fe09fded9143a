// SQL the host handles itself: hand-written statements with named
// parameters, schema drafts from catalogue rows, and overlay merging.
#include "api/sql_tools.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// None of these three methods uses the registry: each lambda leaves the PyRegistry parameter
// unnamed and calls an api function given no state.
void add_sql_tools(RegistryClass& cls) {
    cls.def("raw_stmt_compile",
            shared([](const PyRegistry&, std::string_view backend, std::string_view text, JsonArg params,
                      std::optional<bool> is_write) {
                // params defaults to None although it is a JsonArg. is_write stays an empty
                // optional when omitted or None.
                return api::raw_stmt_compile(backend, text, params.value, is_write);
            }),
            "backend"_a, "text"_a, "params"_a.none() = nb::none(), "is_write"_a.none() = nb::none());
    // rows may be None but has no default, and backend after it is required.
    cls.def("schema_from_rows", shared([](const PyRegistry&, JsonArg rows, std::string_view backend) {
                return api::schema_from_rows(rows.value, backend);
            }),
            "rows"_a.none(), "backend"_a);
    // Both base and overlay must be passed, though either may be None.
    cls.def("merge_schema", shared([](const PyRegistry&, JsonArg base, JsonArg overlay) {
                return api::merge_schema(base.value, overlay.value);
            }),
            "base"_a.none(), "overlay"_a.none());
}

}  // namespace kelvara::py
