// The entry of the dialect layer: one planned command to SQL statements.
//
// translate locates the command's model and hands the command to the
// translator of its kind. Kinds without a translator fail with the dispatch
// message, never with an empty statement list.
#pragma once

#include "computes/run/sync.hpp"
#include "dialect/backend.hpp"
#include "json/json.hpp"
#include "schema/registry.hpp"

namespace kelvara::dialect::translate {

// {"backend", "stmts", "unsupported", "warnings"}. Throws the first error;
// nothing is returned partially. `finish`: how the host finishes the
// documents of a read (read_sql::write_select); ignored for another model.
Json translate(Backend backend, const Json& cmd, const schema::Registry& registry,
               const computes::run::sync::NodePlan* finish = nullptr);

}  // namespace kelvara::dialect::translate
