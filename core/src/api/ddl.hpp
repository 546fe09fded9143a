// Host method: the statements creating the tables of registered models.
#pragma once

#include "api/state.hpp"

#include <string_view>

namespace kelvara::api {

// The CREATE statements (texts) for the named backend; `models` is null for
// every registered model, or a list of model names.
Json create_tables_sql(const State& state, std::string_view backend, const Json& models);

}  // namespace kelvara::api
