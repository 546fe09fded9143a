// PlainFinish: a plain NodePlan's pass over Python dicts and lists.
#include "plain_finish.hpp"

#include "convert.hpp"

namespace kelvara::py {

namespace {

// A member of a dict, as a new reference (invalid when missing).
nb::object member(PyObject* dict, PyObject* key) {
#ifdef Py_GIL_DISABLED
    // PyDict_GetItemRef returns a strong reference, so the value stays alive even if another
    // thread removes it from the dict. steal adopts that reference, and a missing key leaves v
    // null, giving an invalid object.
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(dict, key, &v) < 0) throw nb::python_error();
    return nb::steal(v);
#else
    // PyDict_GetItemWithError returns NULL both for a missing key and on error, so PyErr_Occurred
    // tells the two apart. borrow then takes its own reference to the borrowed value.
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
#endif
}

using convert::interned;

}  // namespace

// Rebuilds doc with its keys in sorted order: items() yields (key, value) tuples, sorted by key
// first, then the dict is emptied and refilled. For example, {'b': 1, 'a': 2} becomes {'a': 2,
// 'b': 1}. Keys that cannot be compared make the sort raise before the dict is cleared, leaving
// doc untouched.
void order_keys(PyObject* doc) {
    nb::object items = nb::steal(PyDict_Items(doc));
    if (!items.is_valid() || PyList_Sort(items.ptr()) != 0) throw nb::python_error();
    PyDict_Clear(doc);
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
        if (PyDict_SetItem(doc, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)) != 0) throw nb::python_error();
    }
}

using computes::run::sync::NodePlan;

// Scalar defaults are converted to Python once at construction and shared by every document.
// Arrays and objects keep only json, so that each document gets its own list or dict and no two
// documents share one mutable value.
struct PlainFinish::Default {
    nb::object key;
    nb::object value;  // invalid for a container, made afresh for every document
    const Json* json;
};

// one makes a missing child None rather than an empty list, and keep_id decides whether _id
// survives in the child's documents.
struct PlainFinish::Child {
    nb::object name;
    bool one;
    bool keep_id;
    std::unique_ptr<PlainFinish> plan;
};

// Key names are interned once so that allowed() can usually match by pointer. Children are built
// recursively, one PlainFinish per child plan.
PlainFinish::PlainFinish(const NodePlan& plan) {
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

PlainFinish::~PlainFinish() = default;

// Fills defaults that are missing or None, fills missing children, recurses into present children
// and then trims keys not allowed. A key present as None is overwritten in place and keeps its
// position, so only newly inserted keys make the dict need re-sorting.
void PlainFinish::process(PyObject* doc) const {
    if (!PyDict_Check(doc)) return;
    bool added = false;
    for (const Default& d : defaults_) {
        nb::object v = member(doc, d.key.ptr());
        if (v.is_valid() && !v.is_none()) continue;
        nb::object value = d.value.is_valid() ? d.value : convert::json_to_py(*d.json);
        if (PyDict_SetItem(doc, d.key.ptr(), value.ptr()) != 0) throw nb::python_error();
        // added turns true only when the key was absent, because overwriting an existing None
        // keeps the dict's order.
        added = added || !v.is_valid();
    }
    for (const Child& c : children_) {
        nb::object v = member(doc, c.name.ptr());
        if (!v.is_valid() || v.is_none()) {
            // For example, a missing single child becomes None, while a missing list child becomes
            // [].
            nb::object empty = c.one ? nb::none() : nb::steal(PyList_New(0));
            if (!empty.is_valid() || PyDict_SetItem(doc, c.name.ptr(), empty.ptr()) != 0) throw nb::python_error();
            added = added || !v.is_valid();
            continue;
        }
        // The list replaces the tuple in doc, so the nested processing below changes the list that
        // doc actually holds.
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
    // Sorting happens after trim, so only the keys that remain are ordered.
    trim(doc);
    if (added) order_keys(doc);
}

// Interned names usually match by identity. Failing that, a non-string key never matches, and
// strings are compared by value.
bool PlainFinish::allowed(PyObject* key) const {
    for (const nb::object& a : allowed_)
        if (a.ptr() == key) return true;
    if (!PyUnicode_Check(key)) return false;
    for (const nb::object& a : allowed_)
        if (PyUnicode_Compare(a.ptr(), key) == 0) return true;
    return false;
}

// Keys are collected first and deleted afterwards, because a dict must not change size during
// PyDict_Next iteration.
void PlainFinish::trim(PyObject* doc) const {
    std::vector<nb::object> out;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(doc, &pos, &key, &value))
        if (!allowed(key)) out.push_back(nb::borrow(key));
    for (const nb::object& k : out)
        if (PyDict_DelItem(doc, k.ptr()) != 0) throw nb::python_error();
}

void PlainFinish::drop_id(PyObject* doc) const {
    if (!PyDict_Check(doc)) return;
    // has is -1 on error, which raises; _id is deleted only when it is present.
    const int has = PyDict_Contains(doc, id_.ptr());
    if (has < 0 || (has == 1 && PyDict_DelItem(doc, id_.ptr()) != 0)) throw nb::python_error();
}

// Returns {'fnRefs': [...], 'items': items}, with each function reference copied into a Python str
// using its size.
nb::object prepared(const command::finalize::Preparer& preparer, nb::object items) {
    nb::list refs;
    for (const std::string& r : preparer.fn_refs()) refs.append(nb::str(r.data(), r.size()));
    nb::dict out;
    out["fnRefs"] = std::move(refs);
    out["items"] = std::move(items);
    return out;
}

}  // namespace kelvara::py
