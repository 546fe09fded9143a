// Batch writes, upserts and nested mutations for the host.
#include "api/batch.hpp"

#include "api/route.hpp"
#include "command/mutate/many.hpp"
#include "command/mutate/upsert.hpp"
#include "command/mutation/mutation.hpp"

namespace kelvara::api {

// Only the string elements of a list become ids, and skipped elements leave no gap: ["a", 3, "b"]
// yields ["a", "b"], so "b" is matched to the second new document. Anything that is not a list
// yields no ids at all.
std::vector<std::string> host_new_ids(const Json& new_ids) {
    std::vector<std::string> out;
    if (!new_ids.is_array()) return out;
    const JsonArray& list = new_ids.get_ref<const JsonArray&>();
    // This is an upper bound, since elements that are not strings are dropped.
    out.reserve(list.size());
    for (const Json& v : list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Only this planner builds its environment with the host's callbacks; the other write planners
// here are planned with the context alone. The finished plan then goes through
// with_route_override, which applies the caller's route override to it.
Json plan_insert_many(const State& state, std::string_view model, Json docs, std::int64_t now,
                      const Json& new_ids, const Context* ctx, const env::FnRegistry* callbacks,
                      const std::optional<Json>& route_override) {
    return with_route_override(state, command::mutate::plan_insert_many(state.env(ctx, callbacks), model, std::move(docs), now, host_new_ids(new_ids)),
                  route_override);
}

// The condition and data pass straight to the many-update planner; no host ids are involved.
Json plan_update_many(const State& state, std::string_view model, const Json& condition, const Json& data,
                      std::int64_t now, const Context* ctx, const std::optional<Json>& route_override) {
    return with_route_override(state, command::mutate::plan_update_many(state.env(ctx), model, condition, data, now),
                  route_override);
}

// The upsert gets a single new id as given, unfiltered, unlike the list forms that go through
// host_new_ids.
Json plan_upsert(const State& state, std::string_view model, const Json& condition, const Json& data,
                 const Json& options, std::int64_t now, std::string_view new_id, const Context* ctx,
                 const std::optional<Json>& route_override) {
    return with_route_override(state, command::mutate::plan_upsert(state.env(ctx), model, condition, data, options, now, new_id),
                  route_override);
}

// Nested mutations take their new ids through the same filter as insert_many: strings only, in
// list order.
Json plan_mutation(const State& state, std::string_view model, const Json& data, std::int64_t now,
                   const Json& new_ids, const Context* ctx, const std::optional<Json>& route_override) {
    return with_route_override(state, command::mutation::plan_mutation(state.env(ctx), model, data, now, host_new_ids(new_ids)),
                  route_override);
}

}  // namespace kelvara::api
