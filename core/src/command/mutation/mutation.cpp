// Nested mutation planning.
#include "command/mutation/mutation.hpp"

#include "command/cmd.hpp"
#include "command/mutate/upsert.hpp"
#include "command/write/write_data.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

namespace kelvara::command::mutation {

namespace {

// This state is shared by every recursive node call: host ids are consumed in the order documents
// need them, and steps are appended parent before children, so a placeholder always names an
// earlier step.
struct Planner {
    const env::PlanEnv& env;
    std::int64_t now;
    write::IdCursor ids;
    JsonArray steps;
    JsonArray degraded;

    void ensure_insert(const schema::Schema& schema) const { env.access(schema).ensure_insertable(); }

    std::string_view next_id_if_needed(const schema::Schema& schema, const Json& doc) {
        if (!write::needs_new_id(schema, doc)) return {};
        return ids.next();
    }

    // Upserts overwrite what they find: the update branch is confined like
    // any update of the caller's, and an insert lands inside that scope.
    Json upsert_command(const schema::Schema& schema, Json filter, Json update) const {
        return mutate::confined_upsert(env, schema, std::move(filter), std::move(update), true);
    }

    void append(std::string_view model, Json command) {
        Json step = Json::object();
        JsonObject& s = step.get_ref<JsonObject&>();
        s.insert_or_assign(std::string(format::kCommand), std::move(command));
        s.insert_or_assign("model", std::string(model));
        steps.push_back(std::move(step));
    }

    void degrade(const schema::Schema& schema, std::string_view relation) {
        Json entry = Json::object();
        JsonObject& e = entry.get_ref<JsonObject&>();
        e.insert_or_assign("code", "relationSkipped");
        e.insert_or_assign("hint", "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限");
        e.insert_or_assign("layer", "mutation");
        e.insert_or_assign("message", "模型 " + schema.name + " 的关系 \"" + std::string(relation) +
                                          "\" 不可读（read 权限不通过），其写入数据已跳过");
        degraded.push_back(std::move(entry));
    }

    void node(std::string_view model, const Json& data) {
        const schema::Schema& schema = env.model(model);
        // Insert permission is checked for every node, children included, before its data is even
        // inspected.
        ensure_insert(schema);
        if (!data.is_object()) throw CoreError("mutation 数据必须是对象");

        Json scalar = Json::object();
        JsonObject& sc = scalar.get_ref<JsonObject&>();
        std::vector<std::pair<std::string_view, const Json*>> related;
        // Keys that are not relations become scalar data. Relations the caller may not read are
        // dropped and reported, and the rest are written after this node's own step.
        for (const auto& [key, value] : data.get_ref<const JsonObject&>()) {
            auto rel = schema.relations.find(key);
            if (rel == schema.relations.end()) {
                sc.insert_or_assign(std::string(key), value);
                continue;
            }
            if (!env.access(schema).relation_readable(key)) {
                degrade(schema, key);
                continue;
            }
            related.emplace_back(key, &value);
        }
        // Trimming happens after relations are split out, so only the scalar data is filtered.
        scalar = write::trim_writable(env, schema, std::move(scalar));

        // steps.size() is taken before this node's step is appended, so it is this node's own
        // index. For example, the root is step 0, "{{step.0._id}}", and its first child is step 1.
        const std::string placeholder = "{{step." + std::to_string(steps.size()) + "._id}}";
        // Data that carries a usable id or a complete unique key becomes an upsert over the "$or"
        // of those conditions. Anything else becomes a plain insert.
        JsonArray conditions = mutate::build_upsert_conditions(schema, scalar);
        if (!conditions.empty()) {
            const std::string_view id = next_id_if_needed(schema, scalar);
            Json update = mutate::build_upsert_update(env, schema, scalar, id, now);
            Json filter = Json::object();
            filter.get_ref<JsonObject&>().insert_or_assign("$or", Json(std::move(conditions)));
            append(model, upsert_command(schema, std::move(filter), std::move(update)));
        } else {
            const std::string_view id = next_id_if_needed(schema, scalar);
            append(model, cmd::cmd_insert_one(schema, write::build_insert_doc(env, schema, scalar, now, id)));
        }

        for (const auto& [name, value] : related) {
            // A null relation value writes nothing.
            if (value->is_null()) continue;
            const schema::RelationDef& rel = schema.relations.find(name)->second;
            const schema::Schema& target = env.model(rel.model);
            // Each element of the array becomes a child document linked through the foreign field
            // and planned recursively. Null elements are skipped, and a non-array value is treated
            // as a single child.
            if (rel.rel_type == "many") {
                auto child_of = [&](const Json& v) {
                    Json child = write::object_of(v);
                    child.get_ref<JsonObject&>().insert_or_assign(rel.foreign_field, placeholder);
                    node(rel.model, child);
                };
                if (value->is_array()) {
                    for (const Json& v : value->get_ref<const JsonArray&>())
                        if (!v.is_null()) child_of(v);
                } else {
                    child_of(*value);
                }
            } else if (rel.rel_type == "one") {
                // A to-one child is not recursed into: its data goes straight to trim_writable,
                // and it is upserted by its parent link, so the parent has at most one such child.
                ensure_insert(target);
                Json child = write::object_of(*value);
                child.get_ref<JsonObject&>().insert_or_assign(rel.foreign_field, placeholder);
                child = write::trim_writable(env, target, std::move(child));
                const std::string_view id = next_id_if_needed(target, child);
                Json update = mutate::upsert_one_update(env, target, child, id, now);
                Json filter = Json::object();
                filter.get_ref<JsonObject&>().insert_or_assign(rel.foreign_field, placeholder);
                append(rel.model, upsert_command(target, std::move(filter), std::move(update)));
            } else {
                // Any other rel_type throws instead of being skipped.
                throw CoreError("关系 \"" + std::string(name) + "\" 的 rel_type \"" + rel.rel_type +
                                "\" 不被支持（仅支持 one / many；D2：绝不静默跳过）");
            }
        }
    }
};

}  // namespace

Json plan_mutation(const env::PlanEnv& env, std::string_view model, const Json& data, std::int64_t now,
                   std::vector<std::string> new_ids) {
    env::check_context_requirement(env.settings, env.ctx);
    // The planner starts with empty steps and degradations, and the root node drives the whole
    // recursion.
    Planner p{env, now, write::IdCursor(std::move(new_ids)), {}, {}};
    p.node(model, data);
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    o.insert_or_assign("degraded", Json(std::move(p.degraded)));
    o.insert_or_assign("steps", Json(std::move(p.steps)));
    return out;
}

}  // namespace kelvara::command::mutation
