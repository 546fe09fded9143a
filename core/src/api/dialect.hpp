// Host methods of the SQL dialect layer.
#pragma once

#include "api/state.hpp"

#include <string_view>

namespace kelvara::api {

// The translation of one planned command for the named backend:
// {"backend", "stmts", "unsupported", "warnings"}. `postprocess` (the
// plan's, or null) says that the host finishes the read's documents with
// it: a SELECT then leaves out what finishing overwrites or drops (present
// markers of fields that get their defaults, ids of children that are not
// kept), and only restore_rows followed by prepare_query gives the
// documents. Throws the postprocess errors of prepare_query.
Json dialect_translate(const State& state, std::string_view backend, const Json& cmd,
                       const Json& postprocess = Json());

// The documents the rows of a translated SELECT stand for.
Json restore_rows(const Json& shape, const Json& rows);

}  // namespace kelvara::api
