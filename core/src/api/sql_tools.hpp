// Host methods around SQL the host handles itself: hand-written statements,
// schema drafts from catalogue rows, and overlays over those drafts.
#pragma once

#include "api/state.hpp"

#include <optional>
#include <string_view>

namespace kelvara::api {

// {"isWrite", "params", "sql"} for the named backend.
Json raw_stmt_compile(std::string_view backend, std::string_view text, const Json& params,
                      std::optional<bool> is_write);
// Definitions drafted from {"tables", "columns", "fks"}; the backend name is
// checked but does not change the drafts.
Json schema_from_rows(const Json& rows, std::string_view backend);
// The base definitions with the overlay applied.
Json merge_schema(const Json& base, const Json& overlay);

}  // namespace kelvara::api
