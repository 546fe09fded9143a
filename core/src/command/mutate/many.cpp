// Batch write planning.
#include "command/mutate/many.hpp"

#include "command/cmd.hpp"
#include "command/write/rel_pred.hpp"
#include "command/write/single.hpp"
#include "command/write/write_data.hpp"
#include "command/write/write_perm.hpp"
#include "computes/defaults.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "permission/rules.hpp"
#include "rbac/decide.hpp"
#include "schema/shape.hpp"
#include "types/validate.hpp"

namespace kelvara::command::mutate {

using write::WriteDecision;

Json plan_insert_many(const env::PlanEnv& env, std::string_view model, Json docs, std::int64_t now,
                      std::vector<std::string> new_ids) {
    env::check_context_requirement(env.settings, env.ctx);
    // Looked up first: an unknown model is an error even with nothing to insert.
    const schema::Schema& schema = env.model(model);
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    if (docs.is_null() || (docs.is_array() && docs.empty())) {
        o.insert_or_assign(std::string(format::kCommand), Json());
        o.insert_or_assign("returns", Json::array());
        return out;
    }
    if (!docs.is_array()) throw CoreError("insertMany 的 docs 必须是数组");
    env.access(schema).ensure_insertable();

    write::IdCursor ids(std::move(new_ids));
    JsonArray& list = docs.get_ref<JsonArray&>();
    Json built = Json::array();
    JsonArray& b = built.get_ref<JsonArray&>();
    b.reserve(list.size());
    for (Json& doc : list) {
        // Only a document without an id of its own consumes a host id.
        std::string_view id;
        if (write::needs_new_id(schema, doc)) id = ids.next();
        b.push_back(write::build_insert_doc(env, schema, std::move(doc), now, id));
    }
    Json returns = Json::array();
    JsonArray& r = returns.get_ref<JsonArray&>();
    r.reserve(b.size());
    for (const Json& doc : b) r.push_back(computes::defaults::apply_defaults_and_computes(doc, schema, env.callbacks));
    o.insert_or_assign(std::string(format::kCommand), cmd::cmd_insert_many(schema, std::move(built)));
    o.insert_or_assign("returns", std::move(returns));
    return out;
}

Json plan_update_many(const env::PlanEnv& env, std::string_view model, const Json& condition, const Json& data,
                      std::int64_t now) {
    env::check_context_requirement(env.settings, env.ctx);
    const schema::Schema& schema = env.model(model);
    types::validate_condition(condition);
    schema::validate_condition_shape(schema, condition, env.profile());
    const env::AccessView& access = env.access(schema);
    if (write::is_blank_condition(condition) || access.writes_denied() || !access.model_writable())
        throw CoreError("ERR_PERMISSION:无批量写入权限");
    // Anything but an object would reach the database as no filter at all,
    // and so update every document.
    if (!condition.is_object()) throw CoreError("updateMany 的条件必须是对象");
    access.ensure_write_action(rbac::Action::Update);
    access.ensure_condition_readable(condition);

    // A writer admitted only as creator (for the model or for a field it
    // writes) passes the model-level check like any signed-in user: the
    // batch is confined to their own documents.
    const WriteDecision confine = write::confine(env, schema, rbac::Action::Update, write::written_paths(data));
    Json filter = confine.restrict(condition);
    if (filter.is_null()) filter = Json::object();
    // Predicates at any depth: the ids are collected first, then written by.
    std::optional<write::RelPredMutation> rel = write::plan_rel_pred_mutation(env, schema, filter);
    if (rel) filter = confine.restrict(std::move(rel->filter));

    Json update;
    if (write::has_raw_operators(data)) {
        update = write::build_raw_update(env, schema, data, now);
    } else {
        Json set = write::build_set_data(env, schema, data);
        if (schema.timestamps) set.get_ref<JsonObject&>().insert_or_assign("updatedAt", json::integer(now));
        update = Json::object();
        update.get_ref<JsonObject&>().insert_or_assign("$set", std::move(set));
    }
    Json command = cmd::cmd_update_many(schema, std::move(filter), std::move(update));
    if (rel) command.get_ref<JsonObject&>().insert_or_assign(std::string(format::kPreCommand), std::move(rel->pre));
    Json out = Json::object();
    out.get_ref<JsonObject&>().insert_or_assign(std::string(format::kCommand), std::move(command));
    return out;
}

}  // namespace kelvara::command::mutate
