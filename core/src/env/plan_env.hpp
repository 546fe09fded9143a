// The plan environment: everything one call plans with, in one value.
//
// The models, the switches, the caller's context and the host callbacks
// travel together, together with what has been decided about access: the
// AccessView of a model is computed when a planner first asks for it and
// reused for the rest of the call, so nothing is decided twice. An
// environment lives for one call on one thread and is never shared.
#pragma once

#include "env/access.hpp"
#include "env/fn_registry.hpp"
#include "env/settings.hpp"
#include "permission/context.hpp"
#include "schema/registry.hpp"

#include <list>
#include <string_view>

namespace kelvara::env {

class PlanEnv {
public:
    PlanEnv(const schema::Registry& registry, const Settings& settings, const permission::Context* ctx,
            const FnRegistry* callbacks = nullptr)
        : registry(registry), settings(settings), ctx(ctx), callbacks(callbacks) {}
    PlanEnv(const PlanEnv&) = delete;
    PlanEnv& operator=(const PlanEnv&) = delete;

    const schema::Registry& registry;
    const Settings& settings;
    const permission::Context* ctx;  // null: no context
    const FnRegistry* callbacks;     // null: no synchronous computes can run
    // The query is the caller's root query, onto which text2query forces its
    // limit; a federated fetch unit for a relation is not, and its source's
    // row cap bounds it instead.
    bool root_query = true;

    // Throws "Schema 未注册: {name}".
    const schema::Schema& model(std::string_view name) const { return registry.get(name); }
    types::Profile profile() const { return settings.profile; }
    bool text2query() const { return settings.text2query(); }

    // The caller's access to a registered model, decided on first use.
    const AccessView& access(const schema::Schema& schema) const;

private:
    // A call reaches a handful of models, so a linear search by address
    // beats a keyed map; a list allocates nothing until a view is made and
    // keeps every view where it was made, so references handed out stay
    // valid as more are added.
    mutable std::list<AccessView> views_;
};

}  // namespace kelvara::env
