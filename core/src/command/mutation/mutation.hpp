// Nested mutation: a document with related documents given inline becomes
// ordered steps, one command each. A child refers to its parent's id
// through "{{step.N._id}}", which the host fills in with the "_id" step N
// wrote or returned. Relations the caller may not read are not written and
// are reported as degradations.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::command::mutation {

// {"degraded": […], "steps": [{"command", "model"}, …]}.
Json plan_mutation(const env::PlanEnv& env, std::string_view model, const Json& data, std::int64_t now,
                   std::vector<std::string> new_ids);

}  // namespace kelvara::command::mutation
