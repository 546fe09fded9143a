// Static role rules: model, field, relation and compute allow-lists decided
// for a context, write-data trimming and owner conditions.
//
// All operations are pure; none fails. A null context means "no context":
// everything is allowed, nothing trimmed, no owner condition.
#pragma once

#include "json/json.hpp"
#include "permission/context.hpp"
#include "permission/role_rules.hpp"
#include "schema/definition.hpp"

#include <optional>

namespace kelvara::permission {

using schema::Schema;

// The one decision procedure. `doc` is the document for the "creator" rule,
// or null to decide without one. "creator" admits only a context with a
// non-empty user id, with or without a document.
bool evaluate(const RoleRules& rules, const Context* ctx, const OptRoleList& allow, const Json* doc = nullptr);

// True when `allow` admits ctx only through "creator", so that the answer
// depends on each document's "createdBy".
bool decided_per_document(const RoleRules& rules, const Context* ctx, const OptRoleList& allow);

bool can_read_schema(const RoleRules& rules, const Schema& schema, const Context* ctx);
bool can_write_schema(const RoleRules& rules, const Schema& schema, const Context* ctx);

// Absent means no restriction (no context).
OptNameSet get_readable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx);
OptNameSet get_readable_relations(const RoleRules& rules, const Schema& schema, const Context* ctx);
OptNameSet get_readable_computes(const RoleRules& rules, const Schema& schema, const Context* ctx);
OptNameSet get_writable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx);

bool is_field_readable(const RoleRules& rules, const Schema& schema, const Context* ctx, std::string_view path);
bool is_relation_readable(const RoleRules& rules, const Schema& schema, const Context* ctx, std::string_view name);

// Keeps "_id" and the keys whose part before the first dot is in `writable`;
// a non-object, or no set, passes through unchanged.
Json filter_by_writable(Json data, const OptNameSet& writable);
Json filter_writable_data(const RoleRules& rules, const Schema& schema, const Context* ctx, Json data);

bool should_inject_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx);

// The condition unchanged, the owner condition {"createdBy": uid}, or
// {"$and": [condition, owner]}.
std::optional<Json> merge_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx,
                                          std::optional<Json> condition);

// The list names "creator".
bool names_creator(const OptRoleList& allow);
// {"createdBy": uid}: the documents the context's user created. The one
// place that says how ownership is recorded.
Json owned_by(const Context& ctx);

// {"createdBy": uid} when should_inject_owner_condition, else absent.
std::optional<Json> owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx);
// The merge of merge_owner_condition with an owner condition computed before.
std::optional<Json> with_owner_condition(std::optional<Json> condition, std::optional<Json> owner);

// The part of a path before its first dot.
std::string_view path_head(std::string_view path);

}  // namespace kelvara::permission
