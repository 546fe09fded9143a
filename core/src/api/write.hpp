// Host methods of single-document writes and the scalar reads of the write
// API.
//
// Each plan is computed first, then a given route override is refused in
// text2query or applied to every command of the plan (the probe command
// and the removal's find and delete included).
#pragma once

#include "api/state.hpp"
#include "env/fn_registry.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvara::api {

Json plan_insert(const State& state, std::string_view model, Json data, std::int64_t now,
                 std::string_view new_id, const Context* ctx, const env::FnRegistry* callbacks,
                 const std::optional<Json>& route_override);
Json plan_update(const State& state, std::string_view model, const Json& condition, Json data,
                 const Json& options, std::int64_t now, const Context* ctx, std::optional<bool> probe_found,
                 const std::optional<Json>& probe_doc, const std::optional<Json>& route_override);
Json plan_remove(const State& state, std::string_view model, const Json& condition, const Context* ctx,
                 std::optional<bool> probe_found, const std::optional<Json>& probe_doc,
                 const std::optional<Json>& route_override);
Json plan_archive_docs(const State& state, std::string_view model, const Json& docs, std::int64_t now,
                       const std::optional<Json>& route_override);
// `filter` absent (None) and null both count everything the caller may read.
Json plan_count(const State& state, std::string_view model, const std::optional<Json>& filter, const Context* ctx,
                const std::optional<Json>& route_override);
// A null condition is {}.
Json plan_exists(const State& state, std::string_view model, const Json& condition,
                 const std::optional<Json>& route_override);

}  // namespace kelvara::api
