// Host methods of read planning: query plans, pages, relation sorts and the
// order of second-phase results.
//
// The planning methods take an optional route override, a trusted caller's
// redirection of every command of the finished plan to another source or
// namespace; the text2query profile refuses it.
#pragma once

#include "api/state.hpp"

#include <optional>
#include <string_view>

namespace kelvara::api {

Json plan_query(const State& state, std::string_view gql, Json params, const Context* ctx,
                const std::optional<Json>& route_override);
Json plan_query_one(const State& state, std::string_view gql, Json params, const Context* ctx,
                    const std::optional<Json>& route_override);
// The paged plan with its count command; "hasMore" says whether a page
// follows, given the host's total (false without one).
Json plan_query_with_count(const State& state, std::string_view gql, Json params, const Context* ctx,
                           std::optional<double> total, const std::optional<Json>& route_override);
// {"page", "pageSize"} of a query.
Json resolve_page(std::string_view gql, const Json& params);
bool sorts_by_relation(const std::optional<Json>& sort);
// {"items": [...]}, reordered into the order of `ids` when both are lists.
Json restore_sort_order(Json items, const Json& ids, const std::optional<Json>& sort);

}  // namespace kelvara::api
