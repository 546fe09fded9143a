// Host methods of registration and model lookups.
#pragma once

#include "api/state.hpp"

#include <string_view>

namespace kelvara::api {

// Registers a definition and its archive model behind the meta-policy gate:
// the definition's own first checks run, then "ERR_PERMISSION: 无权注册或覆盖
// 定义 {name}" when the gate is closed to `ctx`.
void register_with_ctx(State& state, const Json& defn, const Context* ctx);
// register_with_ctx without a context.
void register_defn(State& state, const Json& defn);
bool can_register(const State& state, const Context* ctx);
bool has(const State& state, std::string_view name);
// The registered names in registration order (archives included).
Json list(const State& state);
// Empties the schemas; the switches stay.
void clear_schemas(State& state);

}  // namespace kelvara::api
