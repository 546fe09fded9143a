// Single-document writes: insert, update and removal with the creator probe,
// the archive write, and the scalar reads count and exists.
//
// plan_insert runs synchronous computes for its "returns" document through
// the callback bridge.
#include "api/write.hpp"
#include "call_frame.hpp"

namespace kelvara::py {

using namespace nb::literals;

// All methods here are shared() with a const registry. Wherever they appear, now defaults to 0 and
// route_override to None.
void add_write(RegistryClass& cls) {
    cls.def("plan_insert",
            shared([](const PyRegistry& r, std::string_view model, JsonArg data, std::int64_t now, std::string_view new_id,
                      CtxArg ctx, OptJsonArg route) {
                // plan_insert is the only method here given a pointer to r.bridge. new_id defaults
                // to the empty string, and data is moved into the call.
                return api::plan_insert(r.state, model, std::move(data.value), now, new_id, ctx.get(), &r.bridge, route.value);
            }),
            "model"_a, "data"_a.none() = nb::none(), "now"_a = 0, "new_id"_a = "", "ctx"_a.none() = nb::none(),
            "route_override"_a.none() = nb::none());
    cls.def("plan_update",
            shared([](const PyRegistry& r, std::string_view model, JsonArg condition, JsonArg data, JsonArg options,
                      std::int64_t now, CtxArg ctx, std::optional<bool> probe_found, OptJsonArg probe_doc,
                      OptJsonArg route) {
                // probe_found and probe_doc are separate optionals, so the host may give either,
                // both or neither. data is moved in, while condition and options are passed
                // without moving.
                return api::plan_update(r.state, model, condition.value, std::move(data.value), options.value, now, ctx.get(),
                                        probe_found, probe_doc.value, route.value);
            }),
            "model"_a, "condition"_a.none() = nb::none(), "data"_a.none() = nb::none(),
            "options"_a.none() = nb::none(), "now"_a = 0, "ctx"_a.none() = nb::none(),
            "probe_found"_a.none() = nb::none(), "probe_doc"_a.none() = nb::none(),
            "route_override"_a.none() = nb::none());
    cls.def("plan_remove",
            shared([](const PyRegistry& r, std::string_view model, JsonArg condition, CtxArg ctx,
                      std::optional<bool> probe_found, OptJsonArg probe_doc, OptJsonArg route) {
                // plan_remove takes the same probe pair as plan_update but no data, options or
                // time.
                return api::plan_remove(r.state, model, condition.value, ctx.get(), probe_found, probe_doc.value,
                                        route.value);
            }),
            "model"_a, "condition"_a.none() = nb::none(), "ctx"_a.none() = nb::none(),
            "probe_found"_a.none() = nb::none(), "probe_doc"_a.none() = nb::none(),
            "route_override"_a.none() = nb::none());
    cls.def("plan_archive_docs",
            shared([](const PyRegistry& r, std::string_view model, JsonArg docs, std::int64_t now, OptJsonArg route) {
                // plan_archive_docs takes the docs and a time but no ctx, so no context is
                // converted for it.
                return api::plan_archive_docs(r.state, model, docs.value, now, route.value);
            }),
            "model"_a, "docs"_a.none() = nb::none(), "now"_a = 0, "route_override"_a.none() = nb::none());
    cls.def("plan_count",
            shared([](const PyRegistry& r, std::string_view model, OptJsonArg filter, CtxArg ctx, OptJsonArg route) {
                // plan_count's filter is an OptJsonArg, whereas plan_exists below takes a JsonArg
                // condition and no ctx at all.
                return api::plan_count(r.state, model, filter.value, ctx.get(), route.value);
            }),
            "model"_a, "filter"_a.none() = nb::none(), "ctx"_a.none() = nb::none(),
            "route_override"_a.none() = nb::none());
    cls.def("plan_exists",
            shared([](const PyRegistry& r, std::string_view model, JsonArg condition, OptJsonArg route) {
                return api::plan_exists(r.state, model, condition.value, route.value);
            }),
            "model"_a, "condition"_a.none() = nb::none(), "route_override"_a.none() = nb::none());
}

}  // namespace kelvara::py
