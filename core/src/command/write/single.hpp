// Planners of the writes that touch one document or one condition, and of
// the two scalar reads of the write API. Each returns its envelope as JSON
// or throws the one message of its first failure.
//
// Update and removal follow the probe protocol: without probe feedback they
// may answer {"needsProbe": findOne}; with feedback they answer the plan or
// the refusal, never another probe.
#pragma once

#include "command/write/write_perm.hpp"
#include "env/plan_env.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvara::command::write {

// Relation predicates in write conditions are refused until they are planned.
inline constexpr std::string_view kRelationPredicateUnavailable =
    "写入条件中的关系聚合谓词暂不可用（not available yet）：请先查询出目标文档的 _id，再按 _id 写入";

// {"command": insertOne, "returns": the document completed with defaults and computes}.
Json plan_insert(const env::PlanEnv& env, std::string_view model, Json data, std::int64_t now,
                 std::string_view new_id);
// {"command": findOneAndUpdate} or {"needsProbe": findOne}.
Json plan_update(const env::PlanEnv& env, std::string_view model, const Json& condition, Json data,
                 const Json& options, std::int64_t now, ProbeState probe, const std::optional<Json>& probe_doc);
// {"archiveCollection", "findCommand", "deleteCommand"} or {"needsProbe": findOne}.
Json plan_remove(const env::PlanEnv& env, std::string_view model, const Json& condition, ProbeState probe,
                 const std::optional<Json>& probe_doc);
// {"command": insertMany into the archive model, "upsertById": true}.
Json plan_archive_docs(const env::PlanEnv& env, std::string_view model, const Json& docs, std::int64_t now);
// The "countDocuments" command; `filter` absent counts everything readable.
Json plan_count(const env::PlanEnv& env, std::string_view model, const std::optional<Json>& filter);
// The "findOne" command projecting "_id".
Json plan_exists(const env::PlanEnv& env, std::string_view model, const Json& condition);

}  // namespace kelvara::command::write
