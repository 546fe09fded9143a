// Removal planning with archiving, and the archive write itself.
//
// The find that fetches the documents to archive and the delete share one
// filter, so what is archived is exactly what is removed.
#include "command/cmd.hpp"
#include "command/write/rel_pred.hpp"
#include "command/write/single.hpp"
#include "command/write/write_data.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "schema/shape.hpp"
#include "types/validate.hpp"

namespace kelvara::command::write {

namespace {

constexpr std::string_view kArchiveSuffix = "Deleted";

std::string archive_name(std::string_view model) { return std::string(model) + std::string(kArchiveSuffix); }

}  // namespace

Json plan_remove(const env::PlanEnv& env, std::string_view model, const Json& condition, ProbeState probe,
                 const std::optional<Json>& probe_doc) {
    env::check_context_requirement(env.settings, env.ctx);
    const schema::Schema& schema = env.model(model);
    types::validate_condition(condition);
    schema::validate_condition_shape(schema, condition, env.profile());
    if (is_blank_condition(condition)) throw CoreError("ERR_PERMISSION:无批量写入权限");
    env.access(schema).ensure_condition_readable(condition);

    WriteDecision decision =
        check_write_perm(env, schema, condition, "ERR_PERMISSION:无删除权限", probe, probe_doc, rbac::Action::Remove);
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    if (decision.needs_probe) {
        // The probe would test the relation key as a plain field and judge
        // the wrong document.
        if (schema::has_relation_predicate(schema, condition))
            throw CoreError(std::string(kRelationPredicateNeedsProbe));
        o.insert_or_assign(std::string(format::kNeedsProbe), std::move(*decision.needs_probe));
        return out;
    }
    // Predicates (at any depth) and relation paths are found by the same
    // planner as on reads: a write command cannot join, and an unplanned
    // relation key would match every document on the document database.
    std::optional<RelPredMutation> rel = plan_rel_pred_mutation(env, schema, decision.restrict(condition));
    Json filter = decision.restrict(rel ? rel->filter : condition);
    const schema::Schema* archive = env.registry.find(archive_name(model));
    o.insert_or_assign("archiveCollection", archive ? Json(archive->collection) : Json());
    o.insert_or_assign(std::string(format::kFindCommand),
                       archive || rel ? cmd::cmd_find(schema, filter, std::nullopt) : Json());
    Json del = cmd::cmd_delete_many(schema, std::move(filter));
    if (rel) del.get_ref<JsonObject&>().insert_or_assign(std::string(format::kPreCommand), std::move(rel->pre));
    o.insert_or_assign(std::string(format::kDeleteCommand), std::move(del));
    return out;
}

Json plan_archive_docs(const env::PlanEnv& env, std::string_view model, const Json& docs, std::int64_t now) {
    // The model the caller named is looked up first, so that an unknown one
    // is reported under its own name rather than its archive's.
    env.model(model);
    const schema::Schema& archive = env.model(archive_name(model));
    Json out_docs = Json::array();
    if (docs.is_array())
        for (const Json& d : docs) {
            Json doc = object_of(d);
            doc.get_ref<JsonObject&>().insert_or_assign("deletedAt", json::integer(now));
            out_docs.push_back(std::move(doc));
        }
    Json command = cmd::cmd_insert_many(archive, std::move(out_docs));
    command.get_ref<JsonObject&>().insert_or_assign("upsertById", true);
    Json out = Json::object();
    out.get_ref<JsonObject&>().insert_or_assign(std::string(format::kCommand), std::move(command));
    return out;
}

}  // namespace kelvara::command::write
