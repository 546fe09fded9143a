// Finishing the host's own documents by a plain post-processing plan.
//
// When a read's selection needs no compute and no per-document rule, its
// NodePlan only fills defaults, descends into relations and trims members.
// That work is done here directly on Python dicts and lists, in place,
// instead of converting every document to JSON values and back. Used by
// prepare_query (in_place) and by restore_query where the row fold cannot
// write the finished documents itself.
#pragma once

#include "command/finalize.hpp"
#include "computes/run/sync.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

namespace kelvara::py {

namespace nb = nanobind;

// The work of a plain NodePlan on the host's own documents: defaults
// filled, relations descended, members trimmed, exactly as the plan does
// it on JSON values. Documents as restore_rows makes them (dicts with keys
// in byte order, lists for to-many relations) come out as the JSON path
// returns them; a member the pass adds is put in byte order among the others.
class PlainFinish {
public:
    // `plan` must be plain and outlive this.
    explicit PlainFinish(const computes::run::sync::NodePlan& plan);
    ~PlainFinish();
    PlainFinish(const PlainFinish&) = delete;
    PlainFinish& operator=(const PlainFinish&) = delete;

    // Finishes one document in place; anything but a dict is left alone.
    void process(PyObject* doc) const;

private:
    struct Default;
    struct Child;

    bool allowed(PyObject* key) const;
    void trim(PyObject* doc) const;
    void drop_id(PyObject* doc) const;

    std::vector<Default> defaults_;
    std::vector<nb::object> allowed_;
    std::vector<Child> children_;
    nb::object id_;
};

// Rebuilds a dict with its items sorted by key: a dict keeps insertion
// order, and str order is code point order, the byte order of UTF-8.
void order_keys(PyObject* doc);

// prepare_query's answer, {"fnRefs": [...], "items": items}, for items the
// preparer's plan has already been applied to.
nb::object prepared(const command::finalize::Preparer& preparer, nb::object items);

}  // namespace kelvara::py
