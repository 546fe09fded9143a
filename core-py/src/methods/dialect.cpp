// Host methods of the SQL dialect layer: translating a planned command and
// rebuilding documents from the rows of a translated SELECT.
#include "call_frame.hpp"
#include "dialect/backend.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"

namespace kelvara::py {

using namespace nb::literals;

void add_dialect(RegistryClass& cls) {
    cls.def("dialect_translate", shared([](const PyRegistry& r, std::string_view backend, JsonArg cmd) {
                return dialect::translate::translate(dialect::Backend::parse(backend), cmd.value, r.core);
            }),
            "backend"_a, "cmd"_a);
    cls.def("restore_rows", shared([](const PyRegistry& r, JsonArg shape, JsonArg rows) {
                return dialect::row::restore_rows_json(shape.value, rows.value);
            }),
            "shape"_a, "rows"_a);
}

}  // namespace kelvara::py
