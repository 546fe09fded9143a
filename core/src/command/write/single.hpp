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

// A removal by a relation predicate whose permission needs the creator probe.
inline constexpr std::string_view kRelationPredicateNeedsProbe =
    "按关系聚合谓词删除时无法逐个核验创建者权限：请先查询出目标文档的 _id，再按 _id 删除";
// A single-document update by a relation predicate would overwrite an
// arbitrary one of the matching documents.
inline constexpr std::string_view kRelationPredicateInSingleWrite =
    "单文档写入（update / upsert）不支持关系聚合谓词条件：匹配多个文档时会改写任意一个；请改用 updateMany 或先查询出目标 _id";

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
