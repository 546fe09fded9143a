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

#include <memory>
#include <vector>

namespace kelvara::py {

namespace {

using computes::run::sync::NodePlan;

// A member of a dict, as a new reference (invalid when missing).
nb::object member(PyObject* dict, PyObject* key) {
#ifdef Py_GIL_DISABLED
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(dict, key, &v) < 0) throw nb::python_error();
    return nb::steal(v);
#else
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
#endif
}

nb::object interned(const std::string& s) {
    PyObject* p = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (p == nullptr) throw nb::python_error();
    PyUnicode_InternInPlace(&p);
    return nb::steal(p);
}

// The work of a plain NodePlan done on the host's own documents, in place:
// defaults filled, relations descended, members trimmed, exactly as the
// plan does it on JSON values, without converting every document there and
// back. Documents as restore_rows makes them (dicts with keys in byte
// order, lists for to-many relations) come out as the JSON path returns
// them; a member the pass adds is put in byte order among the others.
class PlainFinish {
public:
    explicit PlainFinish(const NodePlan& plan) {
        for (const auto* d : plan.defaults()) {
            const bool container = d->second.is_array() || d->second.is_object();
            defaults_.push_back({interned(d->first), container ? nb::object() : convert::json_to_py(d->second), &d->second});
        }
        for (const std::string& name : plan.allowed()) allowed_.push_back(interned(name));
        for (std::size_t i = 0; i < plan.child_count(); ++i) {
            const NodePlan::ChildView c = plan.child(i);
            children_.push_back({interned(c.name), c.one, c.keep_id, std::make_unique<PlainFinish>(*c.plan)});
        }
        id_ = interned("_id");
    }

    void process(PyObject* doc) const {
        if (!PyDict_Check(doc)) return;
        bool added = false;
        for (const Default& d : defaults_) {
            nb::object v = member(doc, d.key.ptr());
            if (v.is_valid() && !v.is_none()) continue;
            nb::object value = d.value.is_valid() ? d.value : convert::json_to_py(*d.json);
            if (PyDict_SetItem(doc, d.key.ptr(), value.ptr()) != 0) throw nb::python_error();
            added = added || !v.is_valid();
        }
        for (const Child& c : children_) {
            nb::object v = member(doc, c.name.ptr());
            if (!v.is_valid() || v.is_none()) {
                nb::object empty = c.one ? nb::none() : nb::steal(PyList_New(0));
                if (!empty.is_valid() || PyDict_SetItem(doc, c.name.ptr(), empty.ptr()) != 0) throw nb::python_error();
                added = added || !v.is_valid();
                continue;
            }
            if (PyTuple_Check(v.ptr())) {
                // An array as the JSON path returns it.
                v = nb::steal(PySequence_List(v.ptr()));
                if (!v.is_valid() || PyDict_SetItem(doc, c.name.ptr(), v.ptr()) != 0) throw nb::python_error();
            }
            if (PyList_Check(v.ptr())) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
                    nb::object e = nb::borrow(PyList_GET_ITEM(v.ptr(), i));
                    c.plan->process(e.ptr());
                    if (!c.keep_id) drop_id(e.ptr());
                }
            } else if (PyDict_Check(v.ptr())) {
                c.plan->process(v.ptr());
                if (!c.keep_id) drop_id(v.ptr());
            }
        }
        trim(doc);
        if (added) order_keys(doc);
    }

private:
    struct Default {
        nb::object key;
        nb::object value;  // invalid for a container, made afresh for every document
        const Json* json;
    };
    struct Child {
        nb::object name;
        bool one;
        bool keep_id;
        std::unique_ptr<PlainFinish> plan;
    };

    bool allowed(PyObject* key) const {
        for (const nb::object& a : allowed_)
            if (a.ptr() == key) return true;
        if (!PyUnicode_Check(key)) return false;
        for (const nb::object& a : allowed_)
            if (PyUnicode_Compare(a.ptr(), key) == 0) return true;
        return false;
    }
    void trim(PyObject* doc) const {
        std::vector<nb::object> out;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(doc, &pos, &key, &value))
            if (!allowed(key)) out.push_back(nb::borrow(key));
        for (const nb::object& k : out)
            if (PyDict_DelItem(doc, k.ptr()) != 0) throw nb::python_error();
    }
    void drop_id(PyObject* doc) const {
        if (!PyDict_Check(doc)) return;
        const int has = PyDict_Contains(doc, id_.ptr());
        if (has < 0 || (has == 1 && PyDict_DelItem(doc, id_.ptr()) != 0)) throw nb::python_error();
    }
    // Rebuilt with its items sorted by key (code point order is the byte
    // order of UTF-8).
    static void order_keys(PyObject* doc) {
        nb::object items = nb::steal(PyDict_Items(doc));
        if (!items.is_valid() || PyList_Sort(items.ptr()) != 0) throw nb::python_error();
        PyDict_Clear(doc);
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            if (PyDict_SetItem(doc, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)) != 0) throw nb::python_error();
        }
    }

    std::vector<Default> defaults_;
    std::vector<nb::object> allowed_;
    std::vector<Child> children_;
    nb::object id_;
};

nb::list py_strings(const std::vector<std::string>& names) {
    nb::list out;
    for (const std::string& n : names) out.append(nb::str(n.data(), n.size()));
    return out;
}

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
                        nb::dict out;
                        out["fnRefs"] = py_strings(preparer.fn_refs());
                        out["items"] = nb::borrow(items);
                        return std::move(out);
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
                    return std::move(out);
                }
                const Json pp = postprocess.is_none() ? Json() : convert::py_to_json(postprocess);
                ListArg list = PyParam<ListArg>::from(items);
                return convert::to_py(api::strip_query(pp, std::move(list.value)));
            }),
            "postprocess"_a.none(), "items"_a.none());
}

}  // namespace kelvara::py
