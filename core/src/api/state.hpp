// The state one host-side Registry object owns, and the core API over it.
//
// Every host method is one function of this layer: it takes the state, the
// call's arguments as JSON (or plain values) and the caller's context, and
// returns JSON. The Python binding is a call frame around these functions;
// a C++ test or another binding calls the same ones. Functions that read
// the state take it const; configuration and registration take it mutable,
// and the caller serialises those against everything else.
#pragma once

#include "env/plan_env.hpp"
#include "env/settings.hpp"
#include "json/json.hpp"
#include "schema/registry.hpp"
#include "types/names.hpp"

namespace kelvara::api {

using permission::Context;

struct State {
    schema::Registry registry;
    env::Settings settings;

    // The environment of one call on this state.
    env::PlanEnv env(const Context* ctx, const env::FnRegistry* callbacks = nullptr) const {
        return env::PlanEnv(registry, settings, ctx, callbacks);
    }
};

// A set of names as a JSON array in byte order; an absent set as null.
Json name_list(const OptNameSet& names);

}  // namespace kelvara::api
