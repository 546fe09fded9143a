// Host methods of the SQL dialect layer: translating a planned command,
// rebuilding documents from the rows of a translated SELECT (and finishing
// them in the same pass), and the statements creating the tables of
// registered models.
//
// restore_rows folds the host's rows directly (PyIo below) with the core's
// own fold (dialect/row_fold.hpp) rather than through api::restore_rows: the
// rows are dicts keyed by column alias, or tuples as a DB-API cursor fetches
// them together with the column names (cursor.description order), so that a
// host hands fetchall() over as it is. Either way
// a value that is already a JSON scalar passes through as the same Python
// object, and only JSON text and containers are converted. Converting every
// row to JSON values and the documents back costs several times the fold.
//
// restore_query is restore_rows followed by prepare_query in one crossing.
// When the read's selection is plain (no compute, no per-document rule) the
// fold writes the finished documents itself, with what finishing decides
// laid over the shape once per call (FoldShape); the rest of the selections
// are finished after the fold as prepare_query finishes them.
#include "api/compute.hpp"
#include "api/ddl.hpp"
#include "api/dialect.hpp"
#include "call_frame.hpp"
#include "command/finalize.hpp"
#include "dialect/row_fold.hpp"
#include "plain_finish.hpp"

#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelvara::py {

using namespace nb::literals;

namespace {

using dialect::row::FoldShape;
using dialect::row::KeyArena;
using dialect::row::KeyRef;

nb::object str_object(std::string_view s) {
    return nb::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Key strings met inside JSON text, made once per call: they repeat row
// after row. Looked up by a view of the text, without a copy.
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeyCache = std::unordered_map<std::string, nb::object, ViewHash, std::equal_to<>>;

// Builds Python objects straight from JSON text. Objects come out with
// their keys in ascending byte order, the last of duplicate keys winning,
// like every object the module returns. One builder serves a whole call:
// its stacks keep their storage from text to text.
class PyBuilder {
public:
    explicit PyBuilder(KeyCache& key_cache) : keys_(key_cache) {}

    // The value of `text`, or an invalid object when it is not JSON.
    nb::object read(std::string_view text) {
        stack_.clear();
        members_.clear();
        result_ = nb::object();
        if (!json::read_text(text, *this)) return nb::object();
        return std::move(result_);
    }

    void null() { put(nb::none()); }
    void boolean(bool b) { put(nb::bool_(b)); }
    void signed_integer(std::int64_t v) { put(checked(PyLong_FromLongLong(v))); }
    void unsigned_integer(std::uint64_t v) { put(checked(PyLong_FromUnsignedLongLong(v))); }
    void number(double v) { put(checked(PyFloat_FromDouble(v))); }
    void string(std::string_view s) { put(str_object(s)); }
    void begin_object() { stack_.push_back({true, {}, members_.size()}); }
    void begin_array() { stack_.push_back({false, checked(PyList_New(0)), 0}); }
    void key(std::string_view k) {
        auto it = keys_.find(k);
        if (it == keys_.end()) {
            nb::object o = str_object(k);
            if (!o.is_valid()) throw nb::python_error();
            it = keys_.emplace(std::string(k), std::move(o)).first;
        }
        members_.push_back({&it->first, it->second.ptr(), nb::object()});
    }
    void end_object() {
        const std::size_t from = stack_.back().first_member;
        stack_.pop_back();
        const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(from);
        const auto less = [](const Member& a, const Member& b) { return *a.key < *b.key; };
        if (!std::is_sorted(begin, members_.end(), less)) std::stable_sort(begin, members_.end(), less);
        nb::object dict = checked(PyDict_New());
        // Inserted in order, a later duplicate replaces the earlier value in place.
        for (auto m = begin; m != members_.end(); ++m)
            if (PyDict_SetItem(dict.ptr(), m->key_object, m->value.ptr()) != 0) throw nb::python_error();
        members_.erase(begin, members_.end());
        put(std::move(dict));
    }
    void end_array() {
        nb::object list = std::move(stack_.back().list);
        stack_.pop_back();
        put(std::move(list));
    }

private:
    struct Frame {
        bool is_object;
        nb::object list;
        std::size_t first_member;  // of an object: where its members start in members_
    };
    struct Member {
        const std::string* key;  // the cache's copy
        PyObject* key_object;    // held by the cache
        nb::object value;
    };
    static nb::object checked(PyObject* o) {
        if (o == nullptr) throw nb::python_error();
        return nb::steal(o);
    }
    void put(nb::object v) {
        if (!v.is_valid()) throw nb::python_error();
        if (stack_.empty()) result_ = std::move(v);
        else if (stack_.back().is_object) members_.back().value = std::move(v);
        else if (PyList_Append(stack_.back().list.ptr(), v.ptr()) != 0) throw nb::python_error();
    }
    std::vector<Frame> stack_;
    std::vector<Member> members_;  // of the open objects, innermost last
    nb::object result_;
    KeyCache& keys_;
};

// An owned reference, moved without touching the count: the fold moves
// every value it writes several times.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : p_(owned) {}
    static PyRef borrow(PyObject* p) { return PyRef(Py_NewRef(p)); }
    static PyRef from(nb::object o) { return PyRef(o.release().ptr()); }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() {
        if (p_ != nullptr) Py_DECREF(p_);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

// The fold's view of a list of row dicts and the documents it builds.
class PyIo {
public:
    using Obj = PyRef;
    using Ref = PyObject*;
    using Cell = PyObject*;

    // `columns`, when valid, names the positions of tuple rows.
    PyIo(nb::handle rows, nb::handle columns, const FoldShape& fs)
        : rows_(rows), items_(rows.is_valid() ? PySequence_Fast_ITEMS(rows.ptr()) : nullptr) {
        for (const auto& c : fs.shape.columns) aliases_.push_back(convert::interned(c.alias));
        if (fs.shape.present) aliases_.push_back(convert::interned(*fs.shape.present));
        for (const auto& k : fs.keys) keys_.push_back(convert::interned(k));
        // Scalar defaults are made once; a container is made for every document.
        defaults_ = &fs.defaults;
        for (const Json* d : fs.defaults)
            fills_.push_back(d->is_array() || d->is_object() ? nb::object() : convert::json_to_py(*d));
        size_ = rows_.is_valid() ? static_cast<std::size_t>(PySequence_Fast_GET_SIZE(rows_.ptr())) : 0;
        if (columns.is_valid()) position_columns(columns);
        positioned_ = columns.is_valid();
    }
    ~PyIo() {
        done();
        release(0);
    }
    PyIo(const PyIo&) = delete;
    PyIo& operator=(const PyIo&) = delete;

    std::size_t size() const { return size_; }
    bool is_object(std::size_t r) const {
        PyObject* o = row(r);
        if (PyDict_Check(o)) return true;
        if (!PyTuple_Check(o) && !PyList_Check(o)) return false;
        // A tuple without its column names would fold into an empty document.
        if (!positioned_) throw nb::type_error("restore_rows: 元组行需要 columns（cursor.description 顺序的列名）");
        return true;
    }
    // A value of a row, borrowed: the fold uses it before anything can change
    // the row, except the texts it keeps using, which it holds (see hold and
    // keep). Without the interpreter lock another thread may change a row at
    // any time: every value read is then held until done().
    Cell cell(std::size_t r, std::size_t col) const {
        if (positioned_ && !PyDict_Check(row(r))) return positioned_cell(row(r), positions_[col]);
#ifdef Py_GIL_DISABLED
        PyObject* v = nullptr;
        if (PyDict_GetItemRef(row(r), aliases_[col].ptr(), &v) < 0) throw nb::python_error();
        if (v != nullptr) read_.push_back(v);
#else
        PyObject* v = PyDict_GetItemWithError(row(r), aliases_[col].ptr());
        if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
#endif
        return v;
    }
    void done() const {
#ifdef Py_GIL_DISABLED
        for (PyObject* v : read_) Py_DECREF(v);
        read_.clear();
#endif
    }
    // Holds a cell whose text the fold keeps using while it builds a document.
    Obj hold(Cell c) const { return PyRef::borrow(c); }
    bool cell_null(Cell c) const { return c == nullptr || c == Py_None; }
    bool cell_string(Cell c, std::string_view& out) const {
        if (!PyUnicode_Check(c)) return false;
        out = utf8(c);
        return true;
    }
    // Equal keys for equal JSON values: strings by their text, anything else
    // by its compact JSON text, the two kept apart by the text flag.
    KeyRef cell_key(Cell c) const {
        if (PyUnicode_Check(c)) return {true, utf8(c)};
        if (PyLong_CheckExact(c)) {
            // The usual integer id: its JSON text is its decimal form.
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (overflow == 0) {
                const auto end = std::to_chars(digits_, digits_ + sizeof digits_, v).ptr;
                return {false, {digits_, static_cast<std::size_t>(end - digits_)}};
            }
        }
        scratch_.clear();
        json::compact_to(scratch_, convert::py_to_json(c));
        return {false, scratch_};
    }
    // A string's key borrows its text: the string is held until the release.
    KeyRef keep(Cell c, KeyRef key, KeyArena& arena) const {
        if (key.text) kept_.push_back(Py_NewRef(c));
        else key.bytes = arena.store(key.bytes);
        return key;
    }
    std::size_t held() const { return kept_.size(); }
    void release(std::size_t mark) const {
        for (std::size_t i = mark; i < kept_.size(); ++i) Py_DECREF(kept_[i]);
        kept_.resize(mark);
    }
    Obj load(Cell c, bool json_text, bool& stored_null) const {
        if (c == nullptr) return PyRef::borrow(Py_None);
        if (json_text && PyUnicode_Check(c)) {
            nb::object v = json_.read(utf8(c));
            if (!v.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                return PyRef::borrow(c);  // text that does not parse stays text
            }
            stored_null = v.is_none();
            return PyRef::from(std::move(v));
        }
        if (c == Py_None || PyBool_Check(c) || PyUnicode_CheckExact(c)) return PyRef::borrow(c);
        // NaN and the infinities have no JSON form: null, as the conversion gives.
        if (PyFloat_CheckExact(c)) return PyRef::borrow(std::isfinite(PyFloat_AS_DOUBLE(c)) ? c : Py_None);
        if (PyLong_CheckExact(c)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return PyRef::borrow(c);
            PyErr_Clear();
        }
        // PostgreSQL and MySQL sum integers into DECIMAL, which drivers hand
        // over as Decimal: a number, an int when integral.
        if (is_decimal(c)) {
            const nb::object number = decimal_number(c);
            return load(number.ptr(), false, stored_null);
        }
        // Containers, subclasses and out-of-range integers take the JSON
        // conversion, with its TypeError for what JSON cannot hold.
        return PyRef::from(convert::to_py(convert::py_to_json(c)));
    }
    void decode_bool(Obj& v) const {
        PyObject* o = v.get();
        if (PyBool_Check(o)) return;
        int b = -1;
        if (PyUnicode_Check(o)) {
            b = dialect::row::bool_of_text(utf8(o));
        } else if (PyLong_Check(o) || PyFloat_Check(o)) {
            const double x = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyLong_AsDouble(o);
            if (x == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else b = x == 1 ? 1 : x == 0 ? 0 : -1;
        }
        if (b >= 0) v = PyRef::borrow(b == 1 ? Py_True : Py_False);
    }
    void decode_number(Obj& v, bool as_float) const {
        PyObject* o = v.get();
        if (as_float) {
            if (!PyLong_CheckExact(o)) return;  // bool is not an exact int
            int overflow = 0;
            const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return;
            }
            if (dialect::row::exact_double(i)) v = checked(PyFloat_FromDouble(static_cast<double>(i)));
        } else if (PyFloat_CheckExact(o)) {
            if (const auto i = dialect::row::integral(PyFloat_AS_DOUBLE(o))) v = checked(PyLong_FromLongLong(*i));
        }
    }
    Obj object() const { return checked(PyDict_New()); }
    // Its items are empty until set: the list is not seen before it is full,
    // and a list drops empty items safely when an error ends the fold.
    Obj array(std::size_t n) const { return checked(PyList_New(static_cast<Py_ssize_t>(n))); }
    Obj null() const { return PyRef::borrow(Py_None); }
    bool is_null(const Obj& v) const { return v.get() == Py_None; }
    Ref ref(Obj& v) const { return v.get(); }
    void put(Ref obj, std::size_t key, Obj&& v) const {
        if (PyDict_SetItem(obj, keys_[key].ptr(), v.get()) != 0) throw nb::python_error();
    }
    void set(Ref arr, std::size_t i, Obj v) const { PyList_SET_ITEM(arr, static_cast<Py_ssize_t>(i), v.release()); }
    int member(Ref obj, std::size_t key, Ref& out) const {
        PyObject* v = PyDict_GetItemWithError(obj, keys_[key].ptr());
        if (v == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            return 0;
        }
        if (!PyDict_Check(v)) return 2;
        out = v;
        return 1;
    }
    void order_keys(Ref obj) const { py::order_keys(obj); }
    Ref put_object(Ref obj, std::size_t key) const {
        Obj d = object();
        PyObject* p = d.get();
        put(obj, key, std::move(d));
        return p;  // the parent holds it
    }
    bool holds(Ref obj, std::size_t key) const {
        PyObject* v = PyDict_GetItemWithError(obj, keys_[key].ptr());
        if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
        return v != nullptr && v != Py_None;
    }
    Obj fill(std::size_t d) const {
        if (fills_[d].is_valid()) return PyRef::borrow(fills_[d].ptr());
        return PyRef::from(convert::json_to_py(*(*defaults_)[d]));
    }

private:
    static Obj checked(PyObject* o) {
        if (o == nullptr) throw nb::python_error();
        return PyRef(o);
    }
    static std::string_view utf8(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (p == nullptr) throw nb::python_error();
        return {p, static_cast<std::size_t>(n)};
    }
    PyObject* row(std::size_t r) const { return items_[r]; }
    bool is_decimal(PyObject* o) const {
        if (!decimal_type_.is_valid()) {
            nb::object module = nb::steal(PyImport_ImportModule("decimal"));
            if (!module.is_valid()) throw nb::python_error();
            decimal_type_ = module.attr("Decimal");
        }
        const int is = PyObject_IsInstance(o, decimal_type_.ptr());
        if (is < 0) throw nb::python_error();
        return is == 1;
    }
    static nb::object decimal_number(PyObject* d) {
        nb::object value = nb::borrow(d);
        // NaN and the infinities have no JSON form: null, as for a float.
        if (!nb::cast<bool>(value.attr("is_finite")())) return nb::none();
        nb::object whole = value.attr("to_integral_value")();
        const int integral = PyObject_RichCompareBool(value.ptr(), whole.ptr(), Py_EQ);
        if (integral < 0) throw nb::python_error();
        PyObject* out = integral ? PyNumber_Long(d) : PyNumber_Float(d);
        if (out == nullptr) throw nb::python_error();
        return nb::steal(out);
    }
    // Where each alias (and the present marker) sits in a tuple row; -1
    // for a column the statement did not return.
    void position_columns(nb::handle columns) {
        nb::object names = nb::steal(PySequence_Fast(columns.ptr(), "columns must be a sequence of names"));
        if (!names.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(names.ptr());
        PyObject** items = PySequence_Fast_ITEMS(names.ptr());
        for (const nb::object& alias : aliases_) {
            Py_ssize_t at = -1;
            for (Py_ssize_t i = 0; i < n && at < 0; ++i) {
                const int eq = PyObject_RichCompareBool(items[i], alias.ptr(), Py_EQ);
                if (eq < 0) throw nb::python_error();
                if (eq) at = i;
            }
            positions_.push_back(at);
        }
    }
    PyObject* positioned_cell(PyObject* row, Py_ssize_t at) const {
        if (at < 0) return nullptr;
        if (PyTuple_Check(row)) return at < PyTuple_GET_SIZE(row) ? PyTuple_GET_ITEM(row, at) : nullptr;
#ifdef Py_GIL_DISABLED
        PyObject* v = at < PyList_GET_SIZE(row) ? PyList_GetItemRef(row, at) : nullptr;
        if (v == nullptr) PyErr_Clear();
        else read_.push_back(v);
        return v;
#else
        return at < PyList_GET_SIZE(row) ? PyList_GET_ITEM(row, at) : nullptr;
#endif
    }
    nb::handle rows_;
    PyObject** items_;  // of rows_, a private list or a tuple: never resized under the fold
    std::size_t size_ = 0;
    std::vector<nb::object> aliases_;
    std::vector<nb::object> keys_;
    const std::vector<const Json*>* defaults_ = nullptr;  // the finishing defaults, by fill index
    std::vector<nb::object> fills_;                       // their values, invalid for a container
    std::vector<Py_ssize_t> positions_;  // per alias, for tuple rows
    bool positioned_ = false;            // the caller named the columns of tuple rows
#ifdef Py_GIL_DISABLED
    mutable std::vector<PyObject*> read_;  // values read since done()
#endif
    mutable std::vector<PyObject*> kept_;  // strings whose text a key borrows, held
    mutable nb::object decimal_type_;  // decimal.Decimal, imported when first needed
    mutable KeyCache json_keys_;
    mutable PyBuilder json_{json_keys_};
    // The key of a value that is not a string.
    mutable char digits_[24];
    mutable std::string scratch_;
};

// Pauses the cyclic garbage collector while a fold builds its documents:
// they are fresh, acyclic containers, and a collection triggered every few
// hundred of them would walk all of the young ones again and again. The
// fold holds the interpreter lock and calls no Python code of its own, so
// no other thread sees the pause. Without the lock another thread could
// switch the collector off meanwhile, which resuming it here would undo:
// there the collector is left alone.
class GcPause {
public:
    GcPause() {
#ifndef Py_GIL_DISABLED
        was_enabled_ = PyGC_Disable() != 0;
#endif
    }
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_ = false;
};

// A list or tuple of rows; anything else is no rows.
struct RowsArg {
    nb::object seq;  // invalid for no rows
};

using computes::run::sync::NodePlan;

// The documents of `rows`, finished by `finish` (a plain plan) when given:
// by the fold itself where the plan can be laid over the shape, else by
// PlainFinish on each document as soon as it is built.
nb::list fold_rows(const dialect::RowShape& shape, const RowsArg& rows, nb::handle columns, const NodePlan* finish) {
    nb::list out;
    if (!rows.seq.is_valid()) return out;
    const FoldShape fs(shape, finish);
    std::optional<PlainFinish> after;
    if (finish != nullptr && !fs.finished) after.emplace(*finish);
    GcPause pause;
    PyIo io(rows.seq, columns, fs);
    dialect::row::RowFold<PyIo> fold(fs, io);
    fold.run([&](std::size_t index, PyRef doc) {
        if (after) after->process(doc.get());
        if (index < static_cast<std::size_t>(PyList_GET_SIZE(out.ptr()))) {
            if (PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(index), doc.release()) != 0) throw nb::python_error();
        } else if (PyList_Append(out.ptr(), doc.get()) != 0) {
            throw nb::python_error();
        }
    });
    return out;
}

}  // namespace

template <>
struct PyParam<RowsArg> {
    using type = nb::handle;
    static RowsArg from(nb::handle h) {
        if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
            // A private copy of the list: the fold holds item pointers, which
            // a concurrent change of the caller's list must not invalidate.
            PyObject* seq = PyList_Check(h.ptr()) ? PyList_GetSlice(h.ptr(), 0, PY_SSIZE_T_MAX) : Py_NewRef(h.ptr());
            if (seq == nullptr) throw nb::python_error();
            return {nb::steal(seq)};
        }
        return {};
    }
};

void add_dialect(RegistryClass& cls) {
    cls.def("dialect_translate", shared([](const PyRegistry& r, std::string_view backend, JsonArg cmd, JsonArg postprocess) {
                return api::dialect_translate(r.state, backend, cmd.value, postprocess.value);
            }),
            "backend"_a, "cmd"_a.none(), "postprocess"_a.none() = nb::none());
    cls.def("create_tables_sql", shared([](const PyRegistry& r, std::string_view backend, JsonArg models) {
                return api::create_tables_sql(r.state, backend, models.value);
            }),
            "backend"_a, "models"_a.none() = nb::none());
    cls.def("restore_rows", shared([](const PyRegistry&, JsonArg shape, RowsArg rows, nb::handle columns) {
                const dialect::RowShape parsed = dialect::RowShape::from_value(shape.value);
                return nb::object(fold_rows(parsed, rows, columns.is_none() ? nb::handle() : columns, nullptr));
            }),
            "shape"_a.none(), "rows"_a.none(), "columns"_a.none() = nb::none());
    // The postprocess and the ctx are converted, and the selection planned,
    // once the shape is read and before any row is; a failure there is
    // raised after the rows are known to restore, so that the errors come
    // in the order of the two calls this one stands for.
    cls.def("restore_query",
            shared([](const PyRegistry& r, JsonArg shape, RowsArg rows, nb::handle columns, nb::handle postprocess,
                      nb::handle ctx) -> nb::object {
                const dialect::RowShape parsed = dialect::RowShape::from_value(shape.value);
                const nb::handle names = columns.is_none() ? nb::handle() : columns;
                auto after_rows = [&](auto&& make) {
                    try {
                        return make();
                    } catch (...) {
                        fold_rows(parsed, rows, names, nullptr);
                        throw;
                    }
                };
                const JsonArg pp = after_rows([&] { return PyParam<JsonArg>::from(postprocess); });
                const CtxArg caller = after_rows([&] { return PyParam<CtxArg>::from(ctx); });
                const env::PlanEnv env = r.state.env(caller.get(), &r.bridge);
                const command::finalize::Preparer preparer =
                    after_rows([&] { return command::finalize::Preparer(env, pp.value); });
                const NodePlan* plan = preparer.plan();
                if (plan == nullptr || plan->plain()) return prepared(preparer, fold_rows(parsed, rows, names, plan));
                // Computes and per-document rules: the documents take the JSON path.
                nb::list docs = fold_rows(parsed, rows, names, nullptr);
                PyItems stream = PyParam<PyItems>::from(docs);
                return stream.with_items(api::prepare_query(r.state, pp.value, stream, caller.get(), &r.bridge));
            }),
            "shape"_a.none(), "rows"_a.none(), "columns"_a.none() = nb::none(), "postprocess"_a.none() = nb::none(),
            "ctx"_a.none() = nb::none(),
            "restore_rows(shape, rows, columns) finished by prepare_query(postprocess, ..., ctx) in one call:\n"
            "the same {\"items\", \"fnRefs\"}, documents and errors. A plain selection (no synchronous\n"
            "compute, no per-document rule) is finished while the rows are folded.");
}

}  // namespace kelvara::py
