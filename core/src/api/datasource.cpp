// Data-source lookups.
#include "api/datasource.hpp"

#include "schema/datasource.hpp"

namespace kelvara::api {

// An absent name becomes JSON null rather than an empty string.
Json schema_datasource(const State& state, std::string_view model) {
    auto name = state.registry.schema_datasource(model);
    return name ? Json(std::move(*name)) : Json();
}

// When no source resolves, the kind name of the default document source is returned, so the answer
// is never empty.
std::string resolve_datasource(const State& state, std::string_view model, const Json& config) {
    auto source = schema::datasource::resolve_datasource(state.registry, model, config);
    return std::string(source ? source->kind_name() : schema::datasource::DataSource::document().kind_name());
}

}  // namespace kelvara::api
