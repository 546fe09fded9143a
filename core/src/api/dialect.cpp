// SQL translation and row restoration.
#include "api/dialect.hpp"

#include "command/finalize.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"

namespace kelvara::api {

Json dialect_translate(const State& state, std::string_view backend, const Json& cmd, const Json& postprocess) {
    const dialect::Backend b = dialect::Backend::parse(backend);
    if (postprocess.is_null()) return dialect::translate::translate(b, cmd, state.registry);
    // What finishing does to a document depends on the caller only through
    // trimming, which the statement does not anticipate: planned without one.
    const env::PlanEnv env = state.env(nullptr);
    const command::finalize::Preparer preparer(env, postprocess);
    return dialect::translate::translate(b, cmd, state.registry, preparer.plan());
}

Json restore_rows(const Json& shape, const Json& rows) { return dialect::row::restore_rows_json(shape, rows); }

}  // namespace kelvara::api
