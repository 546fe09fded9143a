// Host methods of the static role rules: the questions the planners ask.
#pragma once

#include "api/state.hpp"

#include <optional>
#include <string_view>

namespace kelvara::api {

bool can_read(const State& state, std::string_view model, const Context* ctx);
bool can_write(const State& state, std::string_view model, const Context* ctx);
bool should_inject_owner(const State& state, std::string_view model, const Context* ctx);
// The condition with the owner condition merged in; null when neither exists.
Json merge_owner_condition(const State& state, std::string_view model, const Context* ctx,
                           std::optional<Json> condition);
// Name lists in byte order; null without a context (no restriction).
Json readable_fields(const State& state, std::string_view model, const Context* ctx);
Json readable_relations(const State& state, std::string_view model, const Context* ctx);
Json readable_computes(const State& state, std::string_view model, const Context* ctx);
Json writable_fields(const State& state, std::string_view model, const Context* ctx);
// Write data trimmed to the writable fields ("_id" kept).
Json filter_writable_data(const State& state, std::string_view model, const Context* ctx, Json data);

}  // namespace kelvara::api
