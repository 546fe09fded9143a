// Insert planning: permission, the insert document, and what the host
// hands back to its caller.
#include "command/cmd.hpp"
#include "command/write/single.hpp"
#include "command/write/write_data.hpp"
#include "computes/defaults.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

namespace kelvara::command::write {

// Checks run before any document is built, in this order: the context requirement, the model
// lookup, then insert permission. The result is an envelope holding the insertOne command and
// "returns".
Json plan_insert(const env::PlanEnv& env, std::string_view model, Json data, std::int64_t now,
                 std::string_view new_id) {
    env::check_context_requirement(env.settings, env.ctx);
    const schema::Schema& schema = env.model(model);
    env.access(schema).ensure_insertable();
    Json doc = build_insert_doc(env, schema, std::move(data), now, new_id);
    // Runs on the finished document, after the id, creator and timestamps are set. Its result goes
    // back to the caller as "returns", while `doc` becomes the insertOne.
    Json returns = computes::defaults::apply_defaults_and_computes(doc, schema, env.callbacks);
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    o.insert_or_assign(std::string(format::kCommand), cmd::cmd_insert_one(schema, std::move(doc)));
    o.insert_or_assign("returns", std::move(returns));
    return out;
}

}  // namespace kelvara::command::write
