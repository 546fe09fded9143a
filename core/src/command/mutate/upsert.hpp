// Upsert: insert-or-update of one document located by a condition, and the
// builders nested mutation uses to write a document found by its unique
// keys.
//
// The update document is {"$set": …, "$setOnInsert": …}: "_id", "createdAt"
// and "createdBy" go only into "$setOnInsert", so an existing document keeps
// its identity, creation time and owner.
//
// An upsert may overwrite an existing document, so it is an update as much
// as an insert: it needs both decisions, and the update branch is confined
// like any update (the caller's own documents for a creator-only writer, the
// RBAC update row condition). The confinement is merged into the filter as
// {"$and": [condition, restriction…]}: on the document database a write on
// somebody else's id then fails on the unique "_id"; the SQL translation
// reads the first member as the conflict keys and the rest as the guard of
// its update branch.
#pragma once

#include "command/write/write_perm.hpp"
#include "env/plan_env.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string_view>

namespace kelvara::command::mutate {

// {"command": findOneAndUpdate with {"returnDocument", "upsert": true}}.
Json plan_upsert(const env::PlanEnv& env, std::string_view model, const Json& condition, const Json& data,
                 const Json& options, std::int64_t now, std::string_view new_id);

// The equality conditions that identify an existing document: {"_id": …}
// when the data carries a usable id, then one per unique index whose keys
// the data all gives (an index without keys would match anything and is
// skipped).
JsonArray build_upsert_conditions(const schema::Schema& schema, const Json& data);
// The upsert update of nested mutation, "createdBy" given on insert to the
// caller (with a user) or else to the document's own id.
Json build_upsert_update(const env::PlanEnv& env, const schema::Schema& schema, const Json& data,
                         std::string_view id, std::int64_t now);
// The upsert update of a to-one child: "createdBy" given on insert to the
// caller only (never to the document's id).
Json upsert_one_update(const env::PlanEnv& env, const schema::Schema& schema, const Json& data,
                       std::string_view id, std::int64_t now);
// {"$set": set} plus "$setOnInsert" when that object has members.
Json upsert_update_doc(Json set, Json set_on_insert);

// The findOneAndUpdate of an upsert by the caller. Authorises it (insert
// and update; throws the refusal), confines the filter like any update of
// the caller's, and writes the equality fields of that confinement (the
// owner, an RBAC row condition's fields) into "$setOnInsert": an inserted
// document must fall inside the rows the caller may write, on every engine,
// whether or not the engine copies a filter's equalities into the insert.
Json confined_upsert(const env::PlanEnv& env, const schema::Schema& schema, Json filter, Json update,
                     bool return_new);

}  // namespace kelvara::command::mutate
