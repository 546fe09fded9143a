// Static permission queries.
#include "api/perm.hpp"

#include "permission/rules.hpp"

namespace kelvara::api {

namespace perm = permission;

// Every question here passes the configured role rules, the model's schema and the context to the
// permission layer; none of them changes the state.
bool can_read(const State& state, std::string_view model, const Context* ctx) {
    return perm::can_read_schema(state.settings.rules, state.registry.get(model), ctx);
}

bool can_write(const State& state, std::string_view model, const Context* ctx) {
    return perm::can_write_schema(state.settings.rules, state.registry.get(model), ctx);
}

// This says whether reads of the model should be limited by an owner condition for this caller.
bool should_inject_owner(const State& state, std::string_view model, const Context* ctx) {
    return perm::should_inject_owner_condition(state.settings.rules, state.registry.get(model), ctx);
}

// An empty optional from the merge becomes JSON null, which is how the host sees "no condition at
// all".
Json merge_owner_condition(const State& state, std::string_view model, const Context* ctx,
                           std::optional<Json> condition) {
    return perm::merge_owner_condition(state.settings.rules, state.registry.get(model), ctx, std::move(condition))
        .value_or(Json());
}

// The name lists from the permission layer are converted by name_list; the four list methods
// differ only in which permission query they ask.
Json readable_fields(const State& state, std::string_view model, const Context* ctx) {
    return name_list(perm::get_readable_fields(state.settings.rules, state.registry.get(model), ctx));
}

Json readable_relations(const State& state, std::string_view model, const Context* ctx) {
    return name_list(perm::get_readable_relations(state.settings.rules, state.registry.get(model), ctx));
}

Json readable_computes(const State& state, std::string_view model, const Context* ctx) {
    return name_list(perm::get_readable_computes(state.settings.rules, state.registry.get(model), ctx));
}

Json writable_fields(const State& state, std::string_view model, const Context* ctx) {
    return name_list(perm::get_writable_fields(state.settings.rules, state.registry.get(model), ctx));
}

// The data is moved in, and the trimmed document comes back as the result rather than being edited
// in the caller's copy.
Json filter_writable_data(const State& state, std::string_view model, const Context* ctx, Json data) {
    return perm::filter_writable_data(state.settings.rules, state.registry.get(model), ctx, std::move(data));
}

}  // namespace kelvara::api
