// Update planning: one document by condition, with the creator probe.
#include "command/cmd.hpp"
#include "command/write/single.hpp"
#include "command/write/write_data.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "schema/shape.hpp"
#include "types/validate.hpp"

namespace kelvara::command::write {

Json plan_update(const env::PlanEnv& env, std::string_view model, const Json& condition, Json data,
                 const Json& options, std::int64_t now, ProbeState probe, const std::optional<Json>& probe_doc) {
    // The gates run in the same order as removal: context, model, condition validity and shape,
    // then read access to the fields the condition names.
    env::check_context_requirement(env.settings, env.ctx);
    const schema::Schema& schema = env.model(model);
    types::validate_condition(condition);
    schema::validate_condition_shape(schema, condition, env.profile());
    // Refused outright because findOneAndUpdate would change an arbitrary one of several matching
    // documents.
    if (schema::has_relation_predicate(schema, condition)) throw CoreError(std::string(kRelationPredicateInSingleWrite));
    env.access(schema).ensure_condition_readable(condition);

    // written_paths hands the permission check every field the data touches, including operator
    // fields and "$rename" targets, not only top-level keys.
    WriteDecision decision = check_write_perm(env, schema, condition, kNoWrite, probe, probe_doc,
                                              rbac::Action::Update, written_paths(data));
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    // Without probe feedback the decision may ask the host to fetch the document first. Nothing
    // else is planned in that answer.
    if (decision.needs_probe) {
        o.insert_or_assign(std::string(format::kNeedsProbe), std::move(*decision.needs_probe));
        return out;
    }

    Json update;
    // Operator data such as {"$inc": …} keeps its operators and is trimmed per operator. Plain
    // data is wrapped as {"$set": …} below.
    if (has_raw_operators(data)) {
        update = build_raw_update(env, schema, std::move(data), now);
    } else {
        Json set = build_set_data(env, schema, std::move(data));
        // Reached when every field was trimmed away, dropped as null, or was _id or a dropped
        // creator.
        if (set.empty()) throw CoreError("没有提供要更新的字段");
        if (schema.timestamps) set.get_ref<JsonObject&>().insert_or_assign("updatedAt", json::integer(now));
        update = Json::object();
        update.get_ref<JsonObject&>().insert_or_assign("$set", std::move(set));
    }
    // restrict narrows the caller's condition with the permission decision's row conditions.
    // Caller options are laid over "returnDocument":"after".
    o.insert_or_assign(std::string(format::kCommand),
                       cmd::cmd_find_one_and_update(schema, decision.restrict(condition), std::move(update),
                                                    find_one_and_update_options(options)));
    return out;
}

}  // namespace kelvara::command::write
