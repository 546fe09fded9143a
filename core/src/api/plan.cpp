// Read planning for the host.
#include "api/plan.hpp"

#include "api/route.hpp"
#include "command/count.hpp"
#include "command/query.hpp"
#include "format/command.hpp"
#include "pipeline/parse.hpp"

namespace kelvara::api {

// The route override is applied last, to the finished plan value, so that it covers every command
// the planner produced.
Json plan_query(const State& state, std::string_view gql, Json params, const Context* ctx,
                const std::optional<Json>& route_override) {
    Json plan = command::query::plan_query(state.env(ctx), gql, std::move(params)).to_value();
    return with_route_override(state, std::move(plan), route_override);
}

Json plan_query_one(const State& state, std::string_view gql, Json params, const Context* ctx,
                    const std::optional<Json>& route_override) {
    Json plan = command::query::plan_query_one(state.env(ctx), gql, std::move(params)).to_value();
    return with_route_override(state, std::move(plan), route_override);
}

// "hasMore" is true only when the host passed a total and has_more finds that a page follows.
// Without a total it is false even if more rows exist.
Json plan_query_with_count(const State& state, std::string_view gql, Json params, const Context* ctx,
                           std::optional<double> total, const std::optional<Json>& route_override) {
    Json plan = command::count::plan_query_with_count(state.env(ctx), gql, std::move(params)).to_value();
    const bool more = total && command::count::has_more(plan, *total);
    // insert_or_assign overwrites any "hasMore" the plan already had, and it is set before the
    // route override is applied.
    plan.get_ref<JsonObject&>().insert_or_assign(std::string(format::kHasMore), more);
    return with_route_override(state, std::move(plan), route_override);
}

// The page comes from the parsed query and params alone; no registry or context is consulted.
Json resolve_page(std::string_view gql, const Json& params) {
    return command::query::resolve_page(pipeline::parse::parse_gql(gql), params).to_value();
}

// An absent sort is passed down as a null pointer.
bool sorts_by_relation(const std::optional<Json>& sort) {
    return command::query::sorts_by_relation(sort ? &*sort : nullptr);
}

// The items are reordered only when both they and the ids are lists. Otherwise the items are
// returned unchanged inside the wrapper: an items value of null gives {"items": null}.
Json restore_sort_order(Json items, const Json& ids, const std::optional<Json>& sort) {
    if (items.is_array() && ids.is_array())
        command::query::restore_sort_order(items.get_ref<JsonArray&>(), ids.get_ref<const JsonArray&>(),
                                           sort ? &*sort : nullptr);
    Json out = Json::object();
    out.get_ref<JsonObject&>().emplace("items", std::move(items));
    return out;
}

}  // namespace kelvara::api
