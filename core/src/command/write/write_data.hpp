// The documents and update objects that write planners send: insert
// documents with ids, creator and timestamps, "$set" data, raw operator
// updates, and the small value rules they share.
//
// Data from a caller under a context is trimmed to the fields the caller may
// write (static rules narrowed by RBAC) before anything is added. A caller
// whose writes the rules confine (neither internal nor exempt) never chooses
// "createdBy": an insert records the caller, and an update cannot set or
// clear it, so nobody can plant a document under another user's name or
// take one over. Internal and exempt callers keep the value they give, for
// imports on behalf of users.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::command::write {

// The host's new ids, handed out in order.
class IdCursor {
public:
    explicit IdCursor(std::vector<std::string> ids) : ids_(std::move(ids)) {}
    // Throws "Host 供给的 newId 数量不足" when none is left.
    const std::string& next();

private:
    std::vector<std::string> ids_;
    std::size_t pos_ = 0;
};

// An object without its null members (one level); other values unchanged.
Json remove_undefined(Json value);
// An object with a key beginning with "$".
bool has_raw_operators(const Json& data);
// Null, an empty array, or an object with no members or only empty arrays.
bool is_blank_condition(const Json& condition);
// No truthy "_id" and the model has an idPrefix and no auto-increment id.
bool needs_new_id(const schema::Schema& schema, const Json& doc);
// The paths an update or a document writes: plain keys, the keys of each
// operator and the destinations of "$rename". Views into `data`.
std::vector<std::string_view> written_paths(const Json& data);
// Data trimmed to the caller's writable fields (static rules narrowed by
// RBAC); unchanged without a context.
Json trim_writable(const env::PlanEnv& env, const schema::Schema& schema, Json data);
// A copy of an object, {} for anything else.
Json object_of(const Json& value);
// Truthiness, strings judged after trimming white space.
bool has_trim_str(const Json& value);
// {"returnDocument": "after"} with the host's options copied over it.
Json find_one_and_update_options(const Json& options);

// The document an insert writes: trimmed data, "_id" (kept when truthy,
// else `new_id` for a model with an idPrefix, none for an auto-increment
// id), "createdBy" and the timestamps. Throws the idPrefix message when the
// model has neither an idPrefix nor an auto-increment id and no id is given.
Json build_insert_doc(const env::PlanEnv& env, const schema::Schema& schema, Json data, std::int64_t now,
                      std::string_view new_id);
// The "$set" data of a plain update: trimmed, nulls and "_id" removed.
Json build_set_data(const env::PlanEnv& env, const schema::Schema& schema, Json data);
// A raw operator update with every operator's fields trimmed like "$set"
// and, with timestamps, "updatedAt" set.
Json build_raw_update(const env::PlanEnv& env, const schema::Schema& schema, Json data, std::int64_t now);

}  // namespace kelvara::command::write
