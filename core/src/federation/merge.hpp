// The in-memory join of a federated query's unit results.
//
// After the host ran every fetch unit on its own source, the rows are joined
// into nested documents shaped like the answer of a single-source query.
// Each edge is a hash join: one pass groups the related rows by key, one
// lookup per parent. A unit returning more rows than the plan's cap is
// refused, so that a missing filter never pulls whole tables into memory.
//
// The join itself is written once, in merge_fold.hpp, over the values it
// reads and builds; merge_federated runs it over JSON values.
#pragma once

#include "json/json.hpp"

#include <cstdint>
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

// One join edge as the merge reads it.
struct Edge {
    std::string rel;
    std::string local;
    std::string foreign;
    bool one = false;
    std::size_t unit = 0;  // position of the unit supplying the related rows
    std::vector<std::string> path;
    bool strip_local = false;
    bool strip_foreign = false;
};

// The checks and readings of a merge, in the order it makes them, for a
// caller that joins rows held in another form (the binding joins the host's
// own objects). Each throws the message merge_federated throws.
// The number of fetch units ("联邦计划缺少 sources").
std::size_t unit_count(const Json& plan);
void check_result_count(std::size_t results, std::size_t units);
// "maxRowsPerSource" when it is a non-negative integer, else 100000.
std::uint64_t row_cap(const Json& plan);
void check_unit_rows(std::size_t index, bool is_array, std::size_t rows, std::uint64_t cap);
std::vector<Edge> read_edges(const Json& plan);

// The key under which join values meet, as text. Values of different JSON
// types never meet, with the equivalences of document ids: an object id
// {"$oid": h} meets its hex string h, and numbers meet by value (1 and 1.0).
// A string's key is "s" followed by its text; no other key begins so, which
// lets a caller keep string keys in another form.
std::string join_key(const Json& value);
// The keys of the values that are not strings, for a caller that reads
// values of its own. A double that documents hold as null (NaN, the
// infinities) is keyed like null; an integral one like the integer of the
// same value.
std::string null_join_key();
std::string bool_join_key(bool value);
std::string integer_join_key(std::int64_t value);
std::string unsigned_join_key(std::uint64_t value);
std::string float_join_key(double value);

}  // namespace kelvara::federation::merge
