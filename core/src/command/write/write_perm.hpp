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
#include <vector>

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

// True when the model's read or write list contains "creator".
bool has_creator_permission(const schema::Schema& schema);

// The restrictions a write action takes on without a probe (batch writes,
// upserts): the caller's own documents when they write the model only as
// creator or write one of `written` (paths) whose own rule admits them only
// as creator, and RBAC's row condition of the action. Nothing without a
// context.
WriteDecision confine(const env::PlanEnv& env, const schema::Schema& schema, rbac::Action action,
                      const std::vector<std::string_view>& written = {});

// Decides a write on the documents `condition` matches, `written` being the
// paths the write sets. Throws `denial` (or the RBAC refusal) when refused.
// A call with a probe state other than None never asks for another probe.
WriteDecision check_write_perm(const env::PlanEnv& env, const schema::Schema& schema, const Json& condition,
                               std::string_view denial, ProbeState probe, const std::optional<Json>& probe_doc,
                               rbac::Action action, const std::vector<std::string_view>& written = {});

}  // namespace kelvara::command::write
