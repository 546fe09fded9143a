// The in-memory join of a federated query's unit results.
//
// After the host ran every fetch unit on its own source, the rows are joined
// into nested documents shaped like the answer of a single-source query.
// Each edge is a hash join: one pass groups the related rows by key, one
// lookup per parent. A unit returning more rows than the plan's cap is
// refused, so that a missing filter never pulls whole tables into memory.
#pragma once

#include "json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::federation::merge {

// The root documents with every edge's related rows attached. Takes the
// results by value: a related row attached to one parent only is moved, not
// copied. Fails on a plan without "sources", a result count that differs
// from the source count, a result that is not an array, a result over the
// row cap, and a malformed edge.
Json merge_federated(const Json& plan, Json results);

// The key under which join values meet. Values of different JSON types
// never meet, with the equivalences of document ids: an object id
// {"$oid": h} meets its hex string h, and numbers meet by value (1 and 1.0).
std::string join_key(const Json& value);

// The objects reached from `rows` along `path` (arrays are entered).
std::vector<Json*> collect_at_path(JsonArray& rows, const std::vector<std::string>& path);

}  // namespace kelvara::federation::merge
