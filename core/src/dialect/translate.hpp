// The entry of the dialect layer: one planned command to SQL statements.
//
// translate locates the command's model and hands the command to the
// translator of its kind. Kinds without a translator fail with the dispatch
// message, never with an empty statement list.
#pragma once

#include "dialect/backend.hpp"
#include "json/json.hpp"
#include "schema/registry.hpp"

namespace kelvara::dialect::translate {

// {"backend", "stmts", "unsupported", "warnings"}. Throws the first error;
// nothing is returned partially.
Json translate(Backend backend, const Json& cmd, const schema::Registry& registry);

}  // namespace kelvara::dialect::translate
