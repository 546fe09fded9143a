// Host methods of the SQL dialect layer.
#pragma once

#include "api/state.hpp"

#include <string_view>

namespace kelvara::api {

// The translation of one planned command for the named backend:
// {"backend", "stmts", "unsupported", "warnings"}.
Json dialect_translate(const State& state, std::string_view backend, const Json& cmd);

// The documents the rows of a translated SELECT stand for.
Json restore_rows(const Json& shape, const Json& rows);

}  // namespace kelvara::api
