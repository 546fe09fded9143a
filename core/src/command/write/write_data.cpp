// Write documents and update objects.
#include "command/write/write_data.hpp"

#include "command/write/write_perm.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "permission/rules.hpp"
#include "types/truthy.hpp"

namespace kelvara::command::write {

namespace {

constexpr std::string_view kCreatedAt = "createdAt";
constexpr std::string_view kUpdatedAt = "updatedAt";

// Drops "createdBy" and its sub-paths from an object.
void drop_creator(Json& data) {
    if (!data.is_object()) return;
    JsonObject& o = data.get_ref<JsonObject&>();
    // erase returns the following iterator, so `it` only advances when nothing was removed.
    // path_head makes "createdBy.name" count as well as "createdBy".
    for (auto it = o.begin(); it != o.end();) {
        if (permission::path_head(it->first) == format::kCreatedBy)
            it = o.erase(it);
        else
            ++it;
    }
}

constexpr std::string_view kRename = "$rename";

// A rename is refused when its target's head is outside the writable set (when that set exists),
// or is createdBy while ownership is enforced. Targets that are not strings are skipped.
void check_rename_targets(const env::AccessView& access, const Json& renames, bool enforce) {
    if (!renames.is_object()) return;
    const OptNameSet& writable = access.writable_fields();
    for (const auto& [from, to] : renames.get_ref<const JsonObject&>()) {
        if (!to.is_string()) continue;
        const std::string_view head = permission::path_head(to.str());
        if ((writable && !writable->contains(head)) || (enforce && head == format::kCreatedBy))
            throw CoreError(std::string(kNoWrite));
    }
}

}  // namespace

// Plain keys are taken as they are; for operator keys each inner field is taken, and for "$rename"
// its target too. For example, {"a":1,"$inc":{"b":1},"$rename":{"c":"d"}} gives a, b, c, d. The
// views point into `data`, which must outlive the result.
std::vector<std::string_view> written_paths(const Json& data) {
    std::vector<std::string_view> out;
    if (!data.is_object()) return out;
    for (const auto& [key, value] : data.get_ref<const JsonObject&>()) {
        if (!key.starts_with('$')) {
            out.push_back(key);
            continue;
        }
        if (!value.is_object()) continue;
        for (const auto& [path, v] : value.get_ref<const JsonObject&>()) {
            out.push_back(path);
            if (key == kRename && v.is_string()) out.push_back(v.str());
        }
    }
    return out;
}

Json trim_writable(const env::PlanEnv& env, const schema::Schema& schema, Json data) {
    // Without a context nothing is trimmed.
    if (!env.ctx) return data;
    return permission::filter_by_writable(std::move(data), env.access(schema).writable_fields());
}

const std::string& IdCursor::next() {
    // Each call consumes one host-supplied id; running out is an error rather than a reused id.
    if (pos_ >= ids_.size()) throw CoreError("Host 供给的 newId 数量不足");
    return ids_[pos_++];
}

// Only top-level null members are removed. Nested nulls stay, and a value that is not an object
// comes back unchanged.
Json remove_undefined(Json value) {
    if (!value.is_object()) return value;
    JsonObject& o = value.get_ref<JsonObject&>();
    for (auto it = o.begin(); it != o.end();) {
        if (it->second.is_null())
            it = o.erase(it);
        else
            ++it;
    }
    return value;
}

bool has_raw_operators(const Json& data) {
    if (!data.is_object()) return false;
    for (const auto& [k, v] : data.get_ref<const JsonObject&>())
        if (!k.empty() && k[0] == '$') return true;
    return false;
}

// Null, an empty array, or an object whose every value is an empty array counts as blank. So {}
// and {"$or": []} are blank, {"a":1} is not, and any scalar is not.
bool is_blank_condition(const Json& condition) {
    if (condition.is_null()) return true;
    if (condition.is_array()) return condition.empty();
    if (!condition.is_object()) return false;
    for (const auto& [k, v] : condition.get_ref<const JsonObject&>())
        if (!(v.is_array() && v.empty())) return false;
    return true;
}

bool needs_new_id(const schema::Schema& schema, const Json& doc) {
    const Json* id = json::member(doc, format::kId);
    // A truthy _id already present needs nothing; otherwise only a prefixed, non-autoincrement
    // schema does.
    if (id && types::is_truthy(*id)) return false;
    return !schema.id_prefix.empty() && !schema.id_is_autoincrement();
}

Json object_of(const Json& value) { return value.is_object() ? value : Json::object(); }

bool has_trim_str(const Json& value) {
    // Values that are not strings fall back to truthiness. A string counts only with a
    // non-whitespace character, so "  " is false.
    if (!value.is_string()) return types::is_truthy(value);
    const std::string s = value.get<std::string>();
    return s.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

Json find_one_and_update_options(const Json& options) {
    Json out = Json::object();
    JsonObject& o = out.get_ref<JsonObject&>();
    // Written first so that caller options, copied afterwards, can override it, returnDocument
    // included.
    o.insert_or_assign("returnDocument", "after");
    if (options.is_object())
        for (const auto& [k, v] : options.get_ref<const JsonObject&>()) o.insert_or_assign(std::string(k), v);
    return out;
}

Json build_insert_doc(const env::PlanEnv& env, const schema::Schema& schema, Json data, std::int64_t now,
                      std::string_view new_id) {
    // Taken before trimming, which may drop createdBy, because the ownership branch below must
    // still know the caller asked for a creator.
    const bool caller_named_creator = json::member(data, format::kCreatedBy) != nullptr;
    Json doc = trim_writable(env, schema, std::move(data));
    if (!doc.is_object()) doc = Json::object();
    JsonObject& o = doc.get_ref<JsonObject&>();

    const Json* id = json::member(doc, format::kId);
    // A missing or falsy _id gets new_id unless the schema autoincrements. A schema without a
    // prefix cannot get one, so the caller must supply it.
    if (!(id && types::is_truthy(*id)) && !schema.id_is_autoincrement()) {
        if (schema.id_prefix.empty())
            throw CoreError("schema \"" + schema.name +
                            "\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix");
        o.insert_or_assign(std::string(format::kId), std::string(new_id));
    }

    const permission::Context* ctx = env.ctx;
    const bool has_user = ctx && ctx->has_user();
    const env::AccessView& access = env.access(schema);
    // When ownership is enforced, any creator in the data is removed and the calling user's id is
    // written instead. Otherwise a truthy creator the caller gave is kept, and one is filled in
    // only when missing.
    if (access.ownership_enforced()) {
        // The creator is whoever makes the call, whatever the data says.
        drop_creator(doc);
        if (has_user && (access.records_creator() || caller_named_creator))
            o.insert_or_assign(std::string(format::kCreatedBy), *ctx->user_id);
    } else if (has_user && access.records_creator()) {
        const Json* given = json::member(doc, format::kCreatedBy);
        if (!(given && types::is_truthy(*given))) o.insert_or_assign(std::string(format::kCreatedBy), *ctx->user_id);
    }

    if (schema.timestamps) {
        const Json* created = json::member(doc, kCreatedAt);
        // A truthy createdAt from the caller is kept, while updatedAt is always `now`.
        if (!(created && types::is_truthy(*created))) o.insert_or_assign(std::string(kCreatedAt), json::integer(now));
        o.insert_or_assign(std::string(kUpdatedAt), json::integer(now));
    }
    return doc;
}

Json build_set_data(const env::PlanEnv& env, const schema::Schema& schema, Json data) {
    Json set = remove_undefined(trim_writable(env, schema, std::move(data)));
    if (!set.is_object()) return Json::object();
    // An update never rewrites _id.
    set.get_ref<JsonObject&>().erase(std::string(format::kId));
    if (env.access(schema).ownership_enforced()) drop_creator(set);
    return set;
}

Json build_raw_update(const env::PlanEnv& env, const schema::Schema& schema, Json data, std::int64_t now) {
    Json update = std::move(data);
    // Without a context, operator data passes untouched apart from the timestamp below.
    if (env.ctx && update.is_object()) {
        const env::AccessView& access = env.access(schema);
        const bool enforce = access.ownership_enforced();
        JsonObject& ops = update.get_ref<JsonObject&>();
        for (auto it = ops.begin(); it != ops.end();) {
            auto& [op, fields] = *it;
            // Keys that are not operators, and operators whose value is null, are left as they
            // are.
            if (op.empty() || op[0] != '$' || fields.is_null()) {
                ++it;
                continue;
            }
            // Every operator writes fields: "$inc" and "$unset" are trimmed
            // exactly like "$set".
            const bool had_fields = fields.is_object() && !fields.empty();
            fields = trim_writable(env, schema, std::move(fields));
            if (op == "$set") fields = remove_undefined(std::move(fields));
            if (enforce) drop_creator(fields);
            // "$rename" writes the field its value names: that end must be
            // writable too, and never the owner's record.
            if (op == kRename) check_rename_targets(access, fields, enforce);
            // An operator left with nothing to write is dropped: the database
            // would refuse it empty.
            if (had_fields && fields.empty())
                it = ops.erase(it);
            else
                ++it;
        }
        // With timestamps the "$set" of updatedAt below keeps the update from being empty, so no
        // error is needed then.
        if (ops.empty() && !schema.timestamps) throw CoreError("没有提供要更新的字段");
    }
    if (schema.timestamps) {
        if (!update.is_object()) update = Json::object();
        JsonObject& u = update.get_ref<JsonObject&>();
        auto it = u.find("$set");
        // A "$set" that is not an object is replaced. Otherwise its fields are kept and updatedAt
        // is added to them.
        Json set = (it != u.end() && it->second.is_object()) ? std::move(it->second) : Json::object();
        set.get_ref<JsonObject&>().insert_or_assign(std::string(kUpdatedAt), json::integer(now));
        u.insert_or_assign("$set", std::move(set));
    }
    return update;
}

}  // namespace kelvara::command::write
