// Host methods of the SQL dialect layer: translating a planned command and
// rebuilding documents from the rows of a translated SELECT.
//
// restore_rows folds the host's row dicts directly (PyIo below) with the
// core's own fold (dialect/row_fold.hpp) rather than through api::restore_rows:
// a value that is already a JSON scalar passes through as the same Python
// object, and only JSON text and containers are converted. Converting every
// row to JSON values and the documents back costs several times the fold.
#include "api/dialect.hpp"
#include "call_frame.hpp"
#include "dialect/row_fold.hpp"

#include "json/reader.hpp"

#include <cmath>
#include <unordered_map>

namespace kelvara::py {

using namespace nb::literals;

namespace {

using dialect::row::FoldShape;
using dialect::row::KeyArena;
using dialect::row::KeyRef;

nb::object str_object(std::string_view s) {
    return nb::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Builds Python objects straight from JSON text. Objects come out with
// their keys in ascending byte order, the last of duplicate keys winning,
// like every object the module returns.
class PyBuilder {
public:
    explicit PyBuilder(std::unordered_map<std::string, nb::object>& key_cache) : keys_(key_cache) {}

    nb::object result;

    void null() { put(nb::none()); }
    void boolean(bool b) { put(nb::bool_(b)); }
    void signed_integer(std::int64_t v) { put(checked(PyLong_FromLongLong(v))); }
    void unsigned_integer(std::uint64_t v) { put(checked(PyLong_FromUnsignedLongLong(v))); }
    void number(double v) { put(checked(PyFloat_FromDouble(v))); }
    void string(std::string_view s) { put(str_object(s)); }
    void begin_object() { stack_.push_back({true, {}, {}}); }
    void begin_array() { stack_.push_back({false, checked(PyList_New(0)), {}}); }
    void key(std::string_view k) { stack_.back().members.emplace_back(std::string(k), nb::object()); }
    void end_object() {
        auto members = std::move(stack_.back().members);
        stack_.pop_back();
        const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
        bool sorted = true;
        for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = members[i - 1].first < members[i].first;
        if (!sorted) std::stable_sort(members.begin(), members.end(), less);
        nb::object dict = checked(PyDict_New());
        // Inserted in order, a later duplicate replaces the earlier value in place.
        for (auto& [k, v] : members)
            if (PyDict_SetItem(dict.ptr(), key_object(k).ptr(), v.ptr()) != 0) throw nb::python_error();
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
        std::vector<std::pair<std::string, nb::object>> members;
    };
    static nb::object checked(PyObject* o) {
        if (o == nullptr) throw nb::python_error();
        return nb::steal(o);
    }
    const nb::object& key_object(const std::string& k) {
        auto it = keys_.find(k);
        if (it == keys_.end()) {
            nb::object o = str_object(k);
            if (!o.is_valid()) throw nb::python_error();
            it = keys_.emplace(k, std::move(o)).first;
        }
        return it->second;
    }
    void put(nb::object v) {
        if (!v.is_valid()) throw nb::python_error();
        if (stack_.empty()) result = std::move(v);
        else if (stack_.back().is_object) stack_.back().members.back().second = std::move(v);
        else if (PyList_Append(stack_.back().list.ptr(), v.ptr()) != 0) throw nb::python_error();
    }
    std::vector<Frame> stack_;
    std::unordered_map<std::string, nb::object>& keys_;
};

// The fold's view of a list of row dicts and the documents it builds.
class PyIo {
public:
    using Obj = nb::object;
    using Ref = PyObject*;
    using Cell = PyObject*;

    PyIo(nb::handle rows, const FoldShape& fs) : rows_(rows) {
        for (const auto& c : fs.shape.columns) aliases_.push_back(interned(c.alias));
        if (fs.shape.present) aliases_.push_back(interned(*fs.shape.present));
        for (const auto& k : fs.keys) keys_.push_back(interned(k));
        size_ = rows_.is_valid() ? static_cast<std::size_t>(PySequence_Fast_GET_SIZE(rows_.ptr())) : 0;
        held_.reserve(2 * size_);  // a root key and a child key per row, as a rule
    }

    std::size_t size() const { return size_; }
    bool is_object(std::size_t r) const { return PyDict_Check(row(r)); }
    // Without the interpreter lock another thread may replace a row's value
    // while the fold reads it: every value read is then held until the end.
    Cell cell(std::size_t r, std::size_t col) const {
#ifdef Py_GIL_DISABLED
        PyObject* v = nullptr;
        if (PyDict_GetItemRef(row(r), aliases_[col].ptr(), &v) < 0) throw nb::python_error();
        if (v != nullptr) held_.push_back(nb::steal(v));
#else
        PyObject* v = PyDict_GetItemWithError(row(r), aliases_[col].ptr());
        if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
#endif
        return v;
    }
    bool cell_null(Cell c) const { return c == nullptr || c == Py_None; }
    bool cell_string(Cell c, std::string_view& out) const {
        if (!PyUnicode_Check(c)) return false;
        out = utf8(c);
        return true;
    }
    // Equal keys for equal JSON values: strings by their text, anything else
    // by its compact JSON text, the two kept apart by the text flag.
    KeyRef cell_key(Cell c, KeyArena& arena) const {
        if (PyUnicode_Check(c)) {
            held_.push_back(nb::borrow(c));  // the key borrows its text for the whole fold
            return {true, utf8(c)};
        }
        return {false, arena.emplace_back(json::compact(convert::py_to_json(c)))};
    }
    Obj load(Cell c, bool json_text, bool& stored_null) const {
        if (c == nullptr) return nb::none();
        if (json_text && PyUnicode_Check(c)) {
            PyBuilder b(json_keys_);
            if (!json::read_text(utf8(c), b)) {
                if (PyErr_Occurred()) throw nb::python_error();
                return nb::borrow(c);  // text that does not parse stays text
            }
            stored_null = b.result.is_none();
            return std::move(b.result);
        }
        if (c == Py_None || PyBool_Check(c) || PyUnicode_CheckExact(c)) return nb::borrow(c);
        // NaN and the infinities have no JSON form: null, as the conversion gives.
        if (PyFloat_CheckExact(c)) return std::isfinite(PyFloat_AS_DOUBLE(c)) ? nb::borrow(c) : nb::none();
        if (PyLong_CheckExact(c)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return nb::borrow(c);
            PyErr_Clear();
        }
        // Containers, subclasses and out-of-range integers take the JSON
        // conversion, with its TypeError for what JSON cannot hold.
        return convert::to_py(convert::py_to_json(c));
    }
    void decode_bool(Obj& v) const {
        PyObject* o = v.ptr();
        if (PyBool_Check(o)) return;
        int b = -1;
        if (PyUnicode_Check(o)) {
            b = dialect::row::bool_of_text(utf8(o));
        } else if (PyLong_Check(o) || PyFloat_Check(o)) {
            const double x = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyLong_AsDouble(o);
            if (x == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else b = x == 1 ? 1 : x == 0 ? 0 : -1;
        }
        if (b >= 0) v = nb::bool_(b == 1);
    }
    Obj object() const { return checked(PyDict_New()); }
    Obj array() const { return checked(PyList_New(0)); }
    Obj null() const { return nb::none(); }
    bool is_null(const Obj& v) const { return v.is_none(); }
    Ref ref(Obj& v) const { return v.ptr(); }
    void put(Ref obj, std::size_t key, Obj v) const {
        if (PyDict_SetItem(obj, keys_[key].ptr(), v.ptr()) != 0) throw nb::python_error();
    }
    void push(Ref arr, Obj v) const {
        if (PyList_Append(arr, v.ptr()) != 0) throw nb::python_error();
    }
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
    Ref put_object(Ref obj, std::size_t key) const {
        Obj d = object();
        put(obj, key, d);
        return d.ptr();  // the parent holds it
    }

private:
    static nb::object interned(std::string_view s) {
        nb::object o = str_object(s);
        if (!o.is_valid()) throw nb::python_error();
        PyObject* p = o.release().ptr();
        PyUnicode_InternInPlace(&p);
        return nb::steal(p);
    }
    static Obj checked(PyObject* o) {
        if (o == nullptr) throw nb::python_error();
        return nb::steal(o);
    }
    static std::string_view utf8(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (p == nullptr) throw nb::python_error();
        return {p, static_cast<std::size_t>(n)};
    }
    PyObject* row(std::size_t r) const { return PySequence_Fast_ITEMS(rows_.ptr())[r]; }

    nb::handle rows_;
    std::size_t size_ = 0;
    std::vector<nb::object> aliases_;
    std::vector<nb::object> keys_;
    // Values whose text or identity the fold keeps using.
    mutable std::vector<nb::object> held_;
    // Keys met inside JSON text, made once per call: they repeat row after row.
    mutable std::unordered_map<std::string, nb::object> json_keys_;
};

// Pauses the cyclic garbage collector while a fold builds its documents:
// they are fresh, acyclic containers, and a collection triggered every few
// hundred of them would walk all of the young ones again and again.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// A list or tuple of rows; anything else is no rows.
struct RowsArg {
    nb::object seq;  // invalid for no rows
};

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
    cls.def("dialect_translate", shared([](const PyRegistry& r, std::string_view backend, JsonArg cmd) {
                return api::dialect_translate(r.state, backend, cmd.value);
            }),
            "backend"_a, "cmd"_a.none());
    cls.def("restore_rows", shared([](const PyRegistry&, JsonArg shape, RowsArg rows) {
                const dialect::RowShape parsed = dialect::RowShape::from_value(shape.value);
                const FoldShape fs(parsed);
                nb::list out;
                if (!rows.seq.is_valid()) return nb::object(out);
                GcPause pause;
                PyIo io(rows.seq, fs);
                dialect::row::RowFold<PyIo> fold(fs, io);
                fold.run([&](nb::object doc) {
                    if (PyList_Append(out.ptr(), doc.ptr()) != 0) throw nb::python_error();
                });
                return nb::object(out);
            }),
            "shape"_a.none(), "rows"_a.none());
}

}  // namespace kelvara::py
