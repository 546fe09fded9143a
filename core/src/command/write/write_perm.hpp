// The write-permission decision shared by every write planner that acts on
// existing documents (update, removal), with its creator probe.
//
// A write that targets documents by condition can be allowed outright,
// refused, or need a look at one matching document first (the probe: the
// host runs a "findOne" and calls again with what came back). The probe
// gives an explicit refusal; it does not by itself confine the write,
// because the write acts on every document its filter matches. So an
// allowed decision also carries the restriction the filter must take on:
// {"createdBy": uid} for a caller who may write only through "creator",
// and the RBAC row condition of the action. Planners merge it into the
// write's filter the way reads merge the owner and row conditions.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "rbac/policy.hpp"

#include <optional>
#include <string_view>

namespace kelvara::command::write {

// What the host fed back from a probe: nothing yet, no document, or one.
enum class ProbeState { None, NotFound, Found };

ProbeState probe_state(std::optional<bool> probe_found, const std::optional<Json>& probe_doc);

struct WriteDecision {
    // Set when the host must run this "findOne" and call again.
    std::optional<Json> needs_probe;
    // Conditions the write's filter must also satisfy, in merge order.
    std::optional<Json> owner;  // {"createdBy": uid}
    std::optional<Json> row;    // RBAC row condition of the action

    // `filter` confined to the restrictions: {"$and": [filter, owner]},
    // then the RBAC row merge (an absent or empty filter is replaced).
    Json restrict(Json filter) const;
};

// True when the model's write list contains "creator".
bool has_creator_permission(const schema::Schema& schema);

// True when the caller may write the model only through "creator": the
// write list names "creator" and no other effective role of the caller,
// and the caller is neither internal nor exempt.
bool writes_only_as_creator(const env::PlanEnv& env, const schema::Schema& schema);

// True for a context whose writes are confined by the rules (present, not
// internal, no exempt role): the one that may not choose "createdBy".
bool ownership_is_enforced(const env::PlanEnv& env);

// Decides a write on the documents `condition` matches. Throws `denial`
// (or the RBAC refusal) when refused. A call with a probe state other than
// None never asks for another probe.
WriteDecision check_write_perm(const env::PlanEnv& env, const schema::Schema& schema, const Json& condition,
                               std::string_view denial, ProbeState probe, const std::optional<Json>& probe_doc,
                               rbac::Action action);

}  // namespace kelvara::command::write
