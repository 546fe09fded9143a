// Host methods of data sources: a model's declared source and its kind.
#pragma once

#include "api/state.hpp"

#include <string>
#include <string_view>

namespace kelvara::api {

// The model's datasource name; null when it declares none.
Json schema_datasource(const State& state, std::string_view model);
// "mongo", "mysql", "postgres" or "sqlite" under the configuration value;
// a model that resolves to no source is on the document database too.
std::string resolve_datasource(const State& state, std::string_view model, const Json& config);

}  // namespace kelvara::api
