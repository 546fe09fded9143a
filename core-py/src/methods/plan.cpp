// Read planning: query plans, pages, relation sorts and second-phase order.
#include "api/plan.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// The three plan_query variants take gql, params, ctx and route_override in that order. params is
// moved into the api call, while the route override is passed without moving.
void add_plan(RegistryClass& cls) {
    cls.def("plan_query",
            shared([](const PyRegistry& r, std::string_view gql, ParamsArg params, CtxArg ctx, OptJsonArg route) {
                return api::plan_query(r.state, gql, std::move(params.value), ctx.get(), route.value);
            }),
            "gql"_a, "params"_a.none() = nb::none(), "ctx"_a.none() = nb::none(), "route_override"_a.none() = nb::none());
    cls.def("plan_query_one",
            shared([](const PyRegistry& r, std::string_view gql, ParamsArg params, CtxArg ctx, OptJsonArg route) {
                return api::plan_query_one(r.state, gql, std::move(params.value), ctx.get(), route.value);
            }),
            "gql"_a, "params"_a.none() = nb::none(), "ctx"_a.none() = nb::none(), "route_override"_a.none() = nb::none());
    // total sits between ctx and route_override, so a host passing arguments by position must
    // supply it there. Omitted or None, it leaves the optional empty.
    cls.def("plan_query_with_count",
            shared([](const PyRegistry& r, std::string_view gql, ParamsArg params, CtxArg ctx, std::optional<double> total,
                      OptJsonArg route) {
                return api::plan_query_with_count(r.state, gql, std::move(params.value), ctx.get(), total, route.value);
            }),
            "gql"_a, "params"_a.none() = nb::none(), "ctx"_a.none() = nb::none(), "total"_a.none() = nb::none(),
            "route_override"_a.none() = nb::none());
    // resolve_page, sorts_by_relation and restore_sort_order leave the PyRegistry parameter
    // unnamed. They pass no registry state to the api, so their results depend only on their
    // arguments.
    cls.def("resolve_page", shared([](const PyRegistry&, std::string_view gql, ParamsArg params) {
                return api::resolve_page(gql, params.value);
            }),
            "gql"_a, "params"_a.none() = nb::none());
    cls.def("sorts_by_relation",
            shared([](const PyRegistry&, OptJsonArg sort) { return api::sorts_by_relation(sort.value); }),
            "sort"_a.none() = nb::none());
    // items and ids have no default and must be given, though either may be None. items is moved
    // into the api call, while ids and sort are not.
    cls.def("restore_sort_order", shared([](const PyRegistry&, JsonArg items, JsonArg ids, OptJsonArg sort) {
                return api::restore_sort_order(std::move(items.value), ids.value, sort.value);
            }),
            "items"_a.none(), "ids"_a.none(), "sort"_a.none() = nb::none());
}

}  // namespace kelvara::py
