// Single-document writes for the host.
#include "api/write.hpp"

#include "api/route.hpp"
#include "command/write/single.hpp"

namespace kelvara::api {

namespace write = command::write;

Json plan_insert(const State& state, std::string_view model, Json data, std::int64_t now,
                 std::string_view new_id, const Context* ctx, const env::FnRegistry* callbacks,
                 const std::optional<Json>& route_override) {
    // Only insert threads the host callbacks into the environment; every other plan here builds it
    // without them.
    return with_route_override(state, write::plan_insert(state.env(ctx, callbacks), model, std::move(data), now, new_id), route_override);
}

Json plan_update(const State& state, std::string_view model, const Json& condition, Json data,
                 const Json& options, std::int64_t now, const Context* ctx, std::optional<bool> probe_found,
                 const std::optional<Json>& probe_doc, const std::optional<Json>& route_override) {
    // probe_state combines the host's probe flag and document, and the document is also passed on
    // by itself.
    Json plan = write::plan_update(state.env(ctx), model, condition, std::move(data), options, now,
                                   write::probe_state(probe_found, probe_doc), probe_doc);
    // The plan is computed before the profile check, so a planning error is raised ahead of a
    // refused override.
    return with_route_override(state, std::move(plan), route_override);
}

Json plan_remove(const State& state, std::string_view model, const Json& condition, const Context* ctx,
                 std::optional<bool> probe_found, const std::optional<Json>& probe_doc,
                 const std::optional<Json>& route_override) {
    // Removal uses the same probe_state folding as update.
    Json plan = write::plan_remove(state.env(ctx), model, condition, write::probe_state(probe_found, probe_doc),
                                   probe_doc);
    return with_route_override(state, std::move(plan), route_override);
}

Json plan_archive_docs(const State& state, std::string_view model, const Json& docs, std::int64_t now,
                       const std::optional<Json>& route_override) {
    // Archiving plans with no caller context, unlike insert, update, remove and count.
    return with_route_override(state, write::plan_archive_docs(state.env(nullptr), model, docs, now), route_override);
}

Json plan_count(const State& state, std::string_view model, const std::optional<Json>& filter, const Context* ctx,
                const std::optional<Json>& route_override) {
    // The filter is passed on unchanged, optional included, so no null-to-{} step happens at this
    // layer, unlike plan_exists.
    return with_route_override(state, write::plan_count(state.env(ctx), model, filter), route_override);
}

Json plan_exists(const State& state, std::string_view model, const Json& condition,
                 const std::optional<Json>& route_override) {
    const Json cond = condition.is_null() ? Json::object() : condition;
    // Like archiving, exists is planned with no caller context.
    return with_route_override(state, write::plan_exists(state.env(nullptr), model, cond), route_override);
}

}  // namespace kelvara::api
