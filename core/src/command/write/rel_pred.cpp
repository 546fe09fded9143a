/*
 * Turns a write condition that holds relation predicates into an id-collecting aggregate plus an
 * id filter. The relation-filter planner supplies the lookup stages and the residual match. This
 * function appends that match and an "_id"-only projection. The write's own filter then names the
 * placeholder that the host fills with the collected ids.
 */
#include "command/write/rel_pred.hpp"

#include "command/cmd.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/util.hpp"

namespace kelvara::command::write {

std::optional<RelPredMutation> plan_rel_pred_mutation(const env::PlanEnv& env, const schema::Schema& schema,
                                                      const Json& condition) {
    if (!condition.is_object()) return std::nullopt;
    std::optional<pipeline::relation_filter::Plan> plan = pipeline::relation_filter::plan(env, schema, condition);
    if (!plan) return std::nullopt;
    JsonArray stages = std::move(plan->stages);
    stages.push_back(pipeline::util::stage(format::kMatch, std::move(plan->match)));
    Json id_only = Json::object();
    id_only["_id"] = Json(std::uint64_t{1});
    stages.push_back(pipeline::util::stage(format::kProject, std::move(id_only)));
    RelPredMutation out;
    out.pre = cmd::cmd_aggregate(schema, Json(std::move(stages)));
    Json in = Json::object();
    // The placeholder is a string, not an array, so the write cannot run until the host replaces
    // it.
    in[std::string(format::kIn)] = std::string(format::kRelPredIds);
    out.filter = Json::object();
    out.filter["_id"] = std::move(in);
    return out;
}

}  // namespace kelvara::command::write
