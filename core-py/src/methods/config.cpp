// Configuration switches of a Registry and the callback table.
#include "api/config.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// Setters take exclusive access and getters shared access, so a setter called from inside a
// callback of a shared method fails with "Already borrowed".
void add_config(RegistryClass& cls) {
    cls.def("set_require_context",
            exclusive([](PyRegistry& r, bool require) { api::set_require_context(r.state, require); }), "require"_a);
    cls.def("require_context", shared([](const PyRegistry& r) { return api::require_context(r.state); }));

    cls.def("set_profile", exclusive([](PyRegistry& r, ProfileArg profile) { api::set_profile(r.state, profile.value); }),
            "profile"_a);
    cls.def("profile", shared([](const PyRegistry& r) { return api::profile(r.state); }));

    // Roles go through names_from: a str, bytes or anything that is not a sequence of str raises
    // TypeError before the state changes.
    cls.def("set_exempt_roles",
            exclusive([](PyRegistry& r, NameList roles) { api::set_exempt_roles(r.state, std::move(roles.names)); }), "roles"_a);
    cls.def("set_deny_write_roles",
            exclusive([](PyRegistry& r, NameList roles) { api::set_deny_write_roles(r.state, std::move(roles.names)); }),
            "roles"_a);
    cls.def("set_unconfigured_policy",
            exclusive([](PyRegistry& r, std::string_view policy) { api::set_unconfigured_policy(r.state, policy); }),
            "policy"_a);
    // The closed flag and its roles are set together in one exclusive call, so no reader sees one
    // without the other.
    cls.def("set_meta_policy", exclusive([](PyRegistry& r, bool closed, NameList roles) {
                api::set_meta_policy(r.state, closed, std::move(roles.names));
            }),
            "closed"_a, "roles"_a);

    // The callback table holds Python callables, so it is the binding's own.
    cls.def("set_fn", exclusive([](PyRegistry& r, std::string_view fn_ref, nb::callable callback) {
                // A second set_fn for the same fn_ref replaces the earlier callback, and dropping
                // the replaced callable may run arbitrary code.
                r.fns.insert_or_assign(std::string(fn_ref), std::move(callback));
            }),
            "fn_ref"_a, "callback"_a);
    // Swapped out first: dropping a callable may run arbitrary code.
    cls.def("clear_fns", exclusive([](PyRegistry& r) { FnTable().swap(r.fns); }));
}

}  // namespace kelvara::py
