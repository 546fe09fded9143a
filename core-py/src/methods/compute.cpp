// Host methods of computed fields: write completion, dependency injection
// and the finalisation of query results.
//
// Methods that may call synchronous computes hand the core the bridge over
// the callback table; they take shared access, so a callback may call other
// reading methods of the same Registry but no state-changing one.
#include "api/compute.hpp"
#include "call_frame.hpp"
#include "command/finalize.hpp"
#include "computes/run/sync.hpp"
#include "plain_finish.hpp"

namespace kelvara::py {

namespace {

using computes::run::sync::NodePlan;

// No postprocess, or one whose "inject" is absent or null.
bool nothing_injected(nb::handle postprocess) {
    if (postprocess.is_none()) return true;
    if (!PyDict_Check(postprocess.ptr())) return false;
    PyObject* inject = PyDict_GetItemWithError(postprocess.ptr(), nb::str("inject").ptr());
    if (inject == nullptr && PyErr_Occurred()) throw nb::python_error();
    return inject == nullptr || inject == Py_None;
}

}  // namespace

using namespace nb::literals;

void add_compute(RegistryClass& cls) {
    cls.def("apply_write_defaults", shared([](const PyRegistry& r, std::string_view model, JsonArg doc) {
                return api::apply_write_defaults(r.state, model, std::move(doc.value), &r.bridge);
            }),
            "model"_a, "doc"_a.none());
    cls.def("inject_depends", shared([](const PyRegistry& r, std::string_view gql) { return api::inject_depends(r.state, gql); }),
            "gql"_a);
    cls.def("strip_dep_injected", shared([](const PyRegistry&, JsonArg inject_info, ListArg items) {
                return api::strip_dep_injected(inject_info.value, std::move(items.value));
            }),
            "inject_info"_a.none(), "items"_a.none());
    cls.def("process_node", shared([](const PyRegistry& r, std::string_view gql, JsonArg doc, CtxArg ctx) {
                return api::process_node(r.state, gql, std::move(doc.value), ctx.get(), &r.bridge);
            }),
            "gql"_a, "doc"_a.none(), "ctx"_a.none() = nb::none());
    cls.def("async_fn_refs", shared([](const PyRegistry& r, std::string_view model, CtxArg ctx) {
                return api::async_fn_refs(r.state, model, ctx.get());
            }),
            "model"_a, "ctx"_a.none() = nb::none());
    // Without host callbacks the items stream through one at a time
    // (convert, process, convert back), each worked on while it is in cache.
    //
    // With in_place the items are the caller's to give away (documents it
    // has just made, as restore_rows makes them): when the selection needs
    // no compute and no per-document rule, they are finished where they are
    // and the same list comes back.
    cls.def("prepare_query",
            shared([](const PyRegistry& r, JsonArg postprocess, nb::handle items, CtxArg ctx, bool in_place) -> nb::object {
                if (in_place && PyList_Check(items.ptr())) {
                    const env::PlanEnv env = r.state.env(ctx.get(), &r.bridge);
                    const command::finalize::Preparer preparer(env, postprocess.value);
                    const NodePlan* plan = preparer.plan();
                    if (plan == nullptr || plan->plain()) {
                        if (plan != nullptr) {
                            const PlainFinish finish(*plan);
                            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                                nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                                finish.process(item.ptr());
                            }
                        }
                        return prepared(preparer, nb::borrow(items));
                    }
                }
                PyItems stream = PyParam<PyItems>::from(items);
                return stream.with_items(api::prepare_query(r.state, postprocess.value, stream, ctx.get(), &r.bridge));
            }),
            "postprocess"_a.none(), "items"_a.none(), "ctx"_a.none() = nb::none(), "in_place"_a = false);
    // A read that injected nothing has nothing to strip: the items go back
    // as they came, without a conversion either way (the host's usual case).
    cls.def("strip_query", shared([](const PyRegistry&, nb::handle postprocess, nb::handle items) -> nb::object {
                if (nothing_injected(postprocess)) {
                    if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) throw nb::type_error("items 必须是列表");
                    nb::dict out;
                    out["items"] = nb::steal(PySequence_List(items.ptr()));
                    return out;
                }
                const Json pp = postprocess.is_none() ? Json() : convert::py_to_json(postprocess);
                ListArg list = PyParam<ListArg>::from(items);
                return convert::to_py(api::strip_query(pp, std::move(list.value)));
            }),
            "postprocess"_a.none(), "items"_a.none());
}

}  // namespace kelvara::py
