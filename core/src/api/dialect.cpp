// SQL translation and row restoration.
#include "api/dialect.hpp"

#include "dialect/row.hpp"
#include "dialect/translate.hpp"

namespace kelvara::api {

Json dialect_translate(const State& state, std::string_view backend, const Json& cmd) {
    return dialect::translate::translate(dialect::Backend::parse(backend), cmd, state.registry);
}

Json restore_rows(const Json& shape, const Json& rows) { return dialect::row::restore_rows_json(shape, rows); }

}  // namespace kelvara::api
