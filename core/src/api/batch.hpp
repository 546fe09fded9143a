// Host methods of batch writes, upserts and nested mutations.
//
// The host's new ids arrive as any JSON value: only the string elements of
// a list are ids, in order; anything else gives none.
#pragma once

#include "api/state.hpp"
#include "env/fn_registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::api {

std::vector<std::string> host_new_ids(const Json& new_ids);

Json plan_insert_many(const State& state, std::string_view model, Json docs, std::int64_t now,
                      const Json& new_ids, const Context* ctx, const env::FnRegistry* callbacks,
                      const std::optional<Json>& route_override);
Json plan_update_many(const State& state, std::string_view model, const Json& condition, const Json& data,
                      std::int64_t now, const Context* ctx, const std::optional<Json>& route_override);
Json plan_upsert(const State& state, std::string_view model, const Json& condition, const Json& data,
                 const Json& options, std::int64_t now, std::string_view new_id, const Context* ctx,
                 const std::optional<Json>& route_override);
Json plan_mutation(const State& state, std::string_view model, const Json& data, std::int64_t now,
                   const Json& new_ids, const Context* ctx, const std::optional<Json>& route_override);

}  // namespace kelvara::api
