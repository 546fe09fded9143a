// Upsert planning and the upsert builders.
#include "command/mutate/upsert.hpp"

#include "command/cmd.hpp"
#include "command/write/single.hpp"
#include "command/write/write_data.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "permission/rules.hpp"
#include "rbac/decide.hpp"
#include "schema/shape.hpp"
#include "types/truthy.hpp"
#include "types/validate.hpp"

#include <algorithm>

namespace kelvara::command::mutate {

namespace {

constexpr std::string_view kCreatedAt = "createdAt";
constexpr std::string_view kUpdatedAt = "updatedAt";

// "_id" of `set` moved to `on_insert` when usable, else `new_id` when the
// model generates ids and `take_new` says so; "_id" never stays in "$set".
void move_id(const schema::Schema& schema, JsonObject& set, JsonObject& on_insert, std::string_view new_id,
             bool take_new) {
    // An "_id" given in the data is copied to "$setOnInsert" only when write::has_trim_str accepts
    // it, and it is erased from "$set" either way. A host id is used only when the data gave no
    // "_id" at all, the caller allowed it, the model has an id prefix and the id is non-empty.
    auto it = set.find(format::kId);
    if (it != set.end()) {
        if (write::has_trim_str(it->second)) on_insert.insert_or_assign(std::string(format::kId), it->second);
        set.erase(it);
    } else if (take_new && !schema.id_prefix.empty() && !new_id.empty()) {
        // No id from the host: the database assigns one rather than every
        // such insert sharing the empty id.
        on_insert.insert_or_assign(std::string(format::kId), std::string(new_id));
    }
}

// "updatedAt" into "$set", "createdAt" into "$setOnInsert" only. A declared
// "createdAt" of a model without timestamps is kept for the insert too.
void move_times(const schema::Schema& schema, const Json& data, JsonObject& set, JsonObject& on_insert,
                std::int64_t now) {
    // The given "createdAt" is read from the data rather than from `set`, so it is still found
    // here even though `set` loses it below.
    const Json* given = json::member(data, kCreatedAt);
    if (schema.timestamps) {
        set.insert_or_assign(std::string(kUpdatedAt), json::integer(now));
        // With timestamps, a given "createdAt" wins over `now` for the insert. Without one, for
        // example, now=1700 gives "$set" {"updatedAt":1700} and "$setOnInsert" {"createdAt":1700}.
        on_insert.insert_or_assign(std::string(kCreatedAt), given ? *given : json::integer(now));
    } else if (given && !given->is_null()) {
        on_insert.insert_or_assign(std::string(kCreatedAt), *given);
    }
    // This is erased in every branch, so an existing document's creation time is never rewritten
    // by the update branch.
    set.erase(std::string(kCreatedAt));
}

// "createdBy" of an inserted document. A caller whose writes the rules
// confine never chooses it: it is the caller, as for a plain insert. A
// caller with a user id who gives none gets their own; only calls without
// a user fall back to the document's id (`fallback`), the profile pattern
// where a user's document id is their user id.
void set_creator(const env::PlanEnv& env, const schema::Schema& schema, JsonObject& set, JsonObject& on_insert,
                 const Json* fallback) {
    const std::string key(format::kCreatedBy);
    const env::AccessView& access = env.access(schema);
    const bool creator_rule = access.records_creator();
    const permission::Context* ctx = env.ctx;
    const bool has_user = ctx && ctx->has_user();
    // Under enforced ownership, every "$set" key whose path head is "createdBy" is dropped, dotted
    // sub-paths included. The caller's id goes into the insert only when the model records
    // creators or the caller tried to name one. Without a user, no "createdBy" is written at all.
    if (access.ownership_enforced()) {
        bool named = false;
        // Erase returns the next iterator, so the loop advances only on keys it keeps.
        for (auto it = set.begin(); it != set.end();) {
            if (permission::path_head(it->first) == format::kCreatedBy) {
                named = true;
                it = set.erase(it);
            } else {
                ++it;
            }
        }
        if (has_user && (creator_rule || named)) on_insert.insert_or_assign(key, *ctx->user_id);
        return;
    }
    auto given = set.find(key);
    // A truthy "createdBy" the caller gave stays in "$set" and is also written to an existing
    // document on update.
    if (given != set.end() && types::is_truthy(given->second)) return;
    if (!creator_rule) return;
    if (has_user) {
        // A falsy given value is removed from "$set", so it cannot blank the owner of an existing
        // document. The caller's own id replaces it on insert.
        if (given != set.end()) set.erase(given);
        on_insert.insert_or_assign(key, *ctx->user_id);
    } else if (given == set.end() && fallback) {
        on_insert.insert_or_assign(key, *fallback);
    }
}

// For example, return_new=true gives {"returnDocument":"after","upsert":true}, and false gives
// "before".
Json upsert_options(bool return_new) {
    Json options = Json::object();
    JsonObject& o = options.get_ref<JsonObject&>();
    o.insert_or_assign("returnDocument", return_new ? "after" : "before");
    o.insert_or_assign("upsert", true);
    return options;
}

// The scalar equalities a restriction holds at its top level or in "$and".
void restriction_equalities(const Json& cond, std::vector<std::pair<std::string_view, const Json*>>& out) {
    // Only plain scalar equalities are collected: "$and" arrays are searched recursively, while
    // other operators ("$or" among them), operator objects such as {"$in":…} and arrays are
    // skipped. The stored pointers point into `cond`, which must outlive `out`.
    if (!cond.is_object()) return;
    for (const auto& [key, value] : cond.get_ref<const JsonObject&>()) {
        if (key == "$and" && value.is_array()) {
            for (const Json& part : value) restriction_equalities(part, out);
        } else if (!key.starts_with('$') && !value.is_object() && !value.is_array()) {
            out.emplace_back(key, &value);
        }
    }
}

}  // namespace

Json confined_upsert(const env::PlanEnv& env, const schema::Schema& schema, Json filter, Json update,
                     bool return_new) {
    const env::AccessView& access = env.access(schema);
    // The model-level write grant is required before any decision. Both the insert and the update
    // action must then pass, because the upsert may take either branch.
    if (!access.model_writable()) throw CoreError(std::string(kNoWrite));
    access.ensure_write_action(rbac::Action::Insert);
    access.ensure_write_action(rbac::Action::Update);
    const write::WriteDecision confine =
        write::confine(env, schema, rbac::Action::Update, write::written_paths(update));

    std::vector<std::pair<std::string_view, const Json*>> equalities;
    // The owner condition and the RBAC row condition both contribute equalities, owner first.
    if (confine.owner) restriction_equalities(*confine.owner, equalities);
    if (confine.row) restriction_equalities(*confine.row, equalities);
    if (!equalities.empty()) {
        // `update` must already be an object, as upsert_update_doc produces.
        JsonObject& u = update.get_ref<JsonObject&>();
        auto set_it = u.find("$set");
        const JsonObject* set = set_it != u.end() && set_it->second.is_object() ? &set_it->second.get_ref<const JsonObject&>() : nullptr;
        JsonObject on_insert;
        // An existing "$setOnInsert" is moved out, extended and written back as a whole.
        if (auto it = u.find("$setOnInsert"); it != u.end() && it->second.is_object())
            on_insert = std::move(it->second.get_ref<JsonObject&>());
        for (const auto& [key, value] : equalities) {
            // A declared field only (tables hold nothing else), and never
            // one the update sets itself (the two would conflict).
            if (!schema.field(key) || (set && set->contains(key))) continue;
            // A restriction's value replaces a same-key entry already in "$setOnInsert". For
            // example, an owner {"createdBy":"u1"} overrides a "createdBy" that set_creator put
            // there.
            on_insert.insert_or_assign(std::string(key), *value);
        }
        if (!on_insert.empty()) u.insert_or_assign("$setOnInsert", Json(std::move(on_insert)));
    }
    // The same confinement that fed "$setOnInsert" is merged into the filter, so both branches
    // stay inside the caller's rows.
    return cmd::cmd_find_one_and_update(schema, confine.restrict(std::move(filter)), std::move(update),
                                        upsert_options(return_new));
}

Json plan_upsert(const env::PlanEnv& env, std::string_view model, const Json& condition, const Json& data,
                 const Json& options, std::int64_t now, std::string_view new_id) {
    env::check_context_requirement(env.settings, env.ctx);
    const schema::Schema& schema = env.model(model);
    types::validate_condition(condition);
    schema::validate_condition_shape(schema, condition, env.profile());
    // A findOneAndUpdate by a predicate would overwrite an arbitrary document.
    if (schema::has_relation_predicate(schema, condition))
        throw CoreError(std::string(write::kRelationPredicateInSingleWrite));
    // The caller must be allowed to read the fields the condition filters on.
    env.access(schema).ensure_condition_readable(condition);

    // Only writable fields are kept from here on, including for the "createdAt" lookup in
    // move_times.
    const Json trimmed = write::trim_writable(env, schema, data);
    const Json* return_new_opt = json::member(options, "returnNew");
    // "returnNew" defaults to true. A falsy value such as 0 selects "before".
    const bool return_new = return_new_opt ? types::is_truthy(*return_new_opt) : true;

    Json set = write::object_of(write::remove_undefined(trimmed));
    JsonObject& s = set.get_ref<JsonObject&>();
    Json on_insert = Json::object();
    JsonObject& oi = on_insert.get_ref<JsonObject&>();

    const Json* cond_id = json::member(condition, format::kId);
    // A new host id is taken only when the condition names no truthy "_id".
    move_id(schema, s, oi, new_id, !(cond_id && types::is_truthy(*cond_id)));
    move_times(schema, trimmed, s, oi, now);
    const Json* fallback = nullptr;
    // The fallback owner is the truthy insert id if there is one, otherwise the condition's "_id"
    // whatever its value.
    if (const Json* id = json::member(on_insert, format::kId); id && types::is_truthy(*id))
        fallback = id;
    else if (cond_id)
        fallback = cond_id;
    // The fallback may point into `oi`, which set_creator inserts into, so a copy is passed
    // instead of that pointer.
    const Json fallback_copy = fallback ? *fallback : Json();
    set_creator(env, schema, s, oi, fallback ? &fallback_copy : nullptr);

    Json update = upsert_update_doc(std::move(set), std::move(on_insert));
    Json out = Json::object();
    out.get_ref<JsonObject&>().insert_or_assign(std::string(format::kCommand),
                                                confined_upsert(env, schema, condition, std::move(update), return_new));
    return out;
}

JsonArray build_upsert_conditions(const schema::Schema& schema, const Json& data) {
    JsonArray out;
    // The "_id" condition, when present, always comes first, ahead of the unique-index conditions.
    if (const Json* id = json::member(data, format::kId); id && write::has_trim_str(*id)) {
        Json c = Json::object();
        c.get_ref<JsonObject&>().insert_or_assign(std::string(format::kId), *id);
        out.push_back(std::move(c));
    }
    for (const std::vector<std::string_view>& keys : schema.unique_index_keys()) {
        Json c = Json::object();
        JsonObject& co = c.get_ref<JsonObject&>();
        bool complete = true;
        for (std::string_view key : keys) {
            const Json* v = json::member(data, key);
            // A key that is missing, null or a blank string makes this index unusable. For
            // example, an index over [email, tenant] with email "  " is skipped, while numeric
            // values are accepted.
            if (!v || v->is_null() || (v->is_string() && !write::has_trim_str(*v))) {
                complete = false;
                break;
            }
            co.insert_or_assign(std::string(key), *v);
        }
        if (complete) out.push_back(std::move(c));
    }
    return out;
}

Json upsert_one_update(const env::PlanEnv& env, const schema::Schema& schema, const Json& data,
                       std::string_view id, std::int64_t now) {
    Json set = write::object_of(write::remove_undefined(data));
    Json on_insert = Json::object();
    move_id(schema, set.get_ref<JsonObject&>(), on_insert.get_ref<JsonObject&>(), id, true);
    move_times(schema, data, set.get_ref<JsonObject&>(), on_insert.get_ref<JsonObject&>(), now);
    // With a null fallback, "createdBy" comes only from the caller's user, never from the
    // document's id.
    set_creator(env, schema, set.get_ref<JsonObject&>(), on_insert.get_ref<JsonObject&>(), nullptr);
    return upsert_update_doc(std::move(set), std::move(on_insert));
}

Json build_upsert_update(const env::PlanEnv& env, const schema::Schema& schema, const Json& data,
                         std::string_view id, std::int64_t now) {
    Json set = write::object_of(write::remove_undefined(data));
    Json on_insert = Json::object();
    JsonObject& s = set.get_ref<JsonObject&>();
    JsonObject& oi = on_insert.get_ref<JsonObject&>();
    move_id(schema, s, oi, id, true);
    move_times(schema, data, s, oi, now);
    const Json* own_id = json::member(on_insert, format::kId);
    // This is copied for the same reason as in plan_upsert: set_creator writes into `oi`, which
    // `own_id` points into.
    const Json fallback = own_id ? *own_id : Json();
    set_creator(env, schema, s, oi, own_id ? &fallback : nullptr);
    return upsert_update_doc(std::move(set), std::move(on_insert));
}

Json upsert_update_doc(Json set, Json set_on_insert) {
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    // A non-object set becomes {}. For example, ({"a":1}, {}) yields {"$set":{"a":1}} with no
    // "$setOnInsert".
    o.insert_or_assign("$set", set.is_object() ? std::move(set) : Json::object());
    if (set_on_insert.is_object() && !set_on_insert.empty()) o.insert_or_assign("$setOnInsert", std::move(set_on_insert));
    return out;
}

}  // namespace kelvara::command::mutate
