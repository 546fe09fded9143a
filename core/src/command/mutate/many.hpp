// Batch writes: "insertMany" of host documents and "updateMany" over a
// condition. Neither uses the creator probe: the model-level write grant is
// required, and a caller who may update only their own documents has the
// batch confined to them.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::command::mutate {

// {"command": insertMany or null, "returns": the completed documents}.
// Only documents without an id of their own take one of `new_ids`, in order.
Json plan_insert_many(const env::PlanEnv& env, std::string_view model, Json docs, std::int64_t now,
                      std::vector<std::string> new_ids);
// {"command": updateMany}.
Json plan_update_many(const env::PlanEnv& env, std::string_view model, const Json& condition, const Json& data,
                      std::int64_t now);

}  // namespace kelvara::command::mutate
