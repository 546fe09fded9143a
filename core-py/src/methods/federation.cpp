// Federation: a query split into fetch units per data source, and the
// in-memory merge of their results.
//
// merge_federated runs the core's own join (federation/merge_fold.hpp) over
// the host's row objects (PyIo below) instead of going through
// api::merge_federated: converting a million rows to JSON values and the
// documents back costs several times the join itself. The plan is converted
// (it is small) and read by the core's own plan checks, in the same order and
// with the same messages; the rows stay Python objects. The documents are
// those the core would build from the converted rows: every document handed
// back is new, rows are copied as the conversion would copy them (dicts with
// keys in byte order, lists, immutable scalars shared), so the result never
// aliases the caller's rows and a row related to several parents is a
// separate copy in each; join values are read as the conversion reads them
// (a tuple is an array, a dict key that is not a str is named by its str()).
//
// Host code can run in the middle of the merge: str() of a dict key that is
// not a str (the conversion calls it) and the __eq__ of a key met in a dict
// lookup may change or drop the caller's lists and rows. So the merge keeps
// strong references to everything it holds across such a point (the result
// lists are snapshot into tuples, join keys own their str), and where a
// conversion of the caller's data could run host code, it starts again on a
// private copy of the results taken before any such code ran: the documents
// are then those of the data as it was passed. Without the interpreter lock
// another thread may change the caller's rows at any time, so a
// free-threaded build always joins such a private copy, taken container by
// container under each one's lock.
#include "api/federation.hpp"
#include "call_frame.hpp"
#include "federation/merge_fold.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kelvara::py {

using namespace nb::literals;

namespace {

namespace fm = federation::merge;

nb::object checked(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

nb::object str_of_view(std::string_view s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Thrown, on the caller's own data, where the merge would run host code;
// the merge then starts again on a private copy of the results.
struct NeedsPrivateCopy {};

// Past this depth of dicts and lists a value goes the conversion's way,
// which refuses what nests too deeply (a value that contains itself).
constexpr int kMaxDepth = 256;

// True when converting v runs no host code: only the built-in JSON-like
// types, at any depth, and dict keys whose str() is the interpreter's own.
bool host_free(PyObject* v, int depth = 0) {
    PyTypeObject* t = Py_TYPE(v);
    if (v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type)
        return true;
    if (depth > kMaxDepth) return false;
    if (t == &PyList_Type || t == &PyTuple_Type) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!host_free(items[i], depth + 1)) return false;
        return true;
    }
    if (t != &PyDict_Type) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(v, &pos, &k, &val)) {
        PyTypeObject* kt = Py_TYPE(k);
        if (!(k == Py_None || kt == &PyUnicode_Type || kt == &PyLong_Type || kt == &PyFloat_Type ||
              kt == &PyBool_Type) ||
            !host_free(val, depth + 1))
            return false;
    }
    return true;
}

// Converts a value of the caller's data, once host code run by that is
// harmless (see NeedsPrivateCopy).
Json to_json(PyObject* v, bool private_data) {
    if (!private_data && !host_free(v)) throw NeedsPrivateCopy{};
    return convert::py_to_json(nb::handle(v));
}

// A value the fast path does not handle goes the conversion's way, which
// normalises it (a tuple becomes a list) or raises its TypeError.
nb::object via_json(PyObject* v, bool private_data) { return convert::to_py(to_json(v, private_data)); }

// A value the conversion would hand back as the same value: None, bool,
// str, a finite float and an int within 64 bits (NaN becomes None and a
// larger int a float there, so those go the conversion's way).
bool is_plain_scalar(PyObject* v) {
    if (v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v)) return true;
    if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) return true;
    PyLong_AsUnsignedLongLong(v);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
}

// Copies rows as the conversion would hand them back. With `convert` off, a
// row holding anything the conversion would have to normalise (or refuse)
// is not copied: the result is a null object and the row is copied later,
// when it is known to be needed, so that only rows that are attached can
// raise.
//
// Within one copy no host code runs on the caller's data (a conversion that
// could throws NeedsPrivateCopy), so the items it borrows stay alive; on the
// private copy, host code cannot reach the containers it reads.
class Copier {
public:
    explicit Copier(bool private_data) : private_data_(private_data) {}

    bool private_data() const { return private_data_; }

    nb::object value(PyObject* v, bool convert, int depth = 0) {
        if (is_plain_scalar(v)) return nb::borrow(v);
        if (depth > kMaxDepth) return convert ? via_json(v, private_data_) : nb::object();
        if (PyDict_CheckExact(v)) return dict(v, {}, convert, depth);
        if (PyList_CheckExact(v)) {
            const Py_ssize_t n = PyList_GET_SIZE(v);
            nb::object out = checked(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object item = value(PyList_GET_ITEM(v, i), convert, depth + 1);
                if (!item) return {};
                PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
            }
            return out;
        }
        return convert ? via_json(v, private_data_) : nb::object();
    }

    // A row as the root or a related row of the result.
    nb::object row(PyObject* r, const std::vector<nb::object>& rels, bool convert) {
        if (PyDict_CheckExact(r)) return dict(r, rels, convert, 0);
        return value(r, convert);
    }

private:
    bool private_data_;

    // The keys of the last flat row found in byte order. Rows of one result
    // share their key objects (drivers and decoders reuse column names), so
    // the next row with the same keys needs no comparison. Held strongly: a
    // freed key's address could be reused by another string.
    std::vector<nb::object> sorted_keys_;

    // True when d holds only str keys in byte order and values that copy as
    // themselves, so that the interpreter's own dict copy is the answer.
    bool flat(PyObject* d) {
        const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(d));
        bool known = n == sorted_keys_.size();
        Py_ssize_t pos = 0;
        PyObject *k, *val, *prev = nullptr;
        for (std::size_t i = 0; PyDict_Next(d, &pos, &k, &val); ++i) {
            if (!is_plain_scalar(val)) return false;
            if (known && k == sorted_keys_[i].ptr()) {
                prev = k;
                continue;
            }
            known = false;
            if (!PyUnicode_CheckExact(k) || (prev && PyUnicode_Compare(prev, k) >= 0)) return false;
            prev = k;
        }
        if (!known) {
            sorted_keys_.clear();
            pos = 0;
            while (PyDict_Next(d, &pos, &k, &val)) sorted_keys_.push_back(nb::borrow(k));
        }
        return true;
    }

    // A copy of a dict with its keys in byte order (code point order of str
    // is the byte order of their UTF-8), with `extra` keys present (as None)
    // for the relations that will be attached to it, so that attaching keeps
    // the order.
    nb::object dict(PyObject* d, const std::vector<nb::object>& extra, bool convert, int depth) {
        // The common row (flat, keys already in order, nothing to attach) is
        // copied whole by the interpreter.
        if (extra.empty() && flat(d)) return checked(PyDict_Copy(d));
        std::vector<std::pair<PyObject*, PyObject*>> items;
        items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)) + extra.size());
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(d, &pos, &k, &val)) {
            if (!PyUnicode_CheckExact(k)) {
                // Keys the conversion turns into str: convert, then place the relations.
                if (!convert) return {};
                nb::object converted = via_json(d, private_data_);
                return dict(converted.ptr(), extra, convert, depth);
            }
            items.emplace_back(k, val);
        }
        for (const nb::object& e : extra)
            if (!PyDict_Contains(d, e.ptr())) items.emplace_back(e.ptr(), nullptr);
        auto less = [](const auto& a, const auto& b) { return PyUnicode_Compare(a.first, b.first) < 0; };
        if (!std::is_sorted(items.begin(), items.end(), less)) std::sort(items.begin(), items.end(), less);
        nb::object out = checked(PyDict_New());
        for (auto& [key, v] : items) {
            nb::object copy = v ? value(v, convert, depth + 1) : nb::none();
            if (!copy) return {};
            if (PyDict_SetItem(out.ptr(), key, copy.ptr()) != 0) throw nb::python_error();
        }
        return out;
    }
};

// The join key of one value. A str (or the str of an object id) is kept
// as the object itself, hashed with the interpreter's cached hash; every
// other value as the text federation::merge::join_key writes, which never
// begins like a string's key ("s"), so the two kinds never meet. A key owns
// its str: host code run later may drop the value it came from, and a freed
// str's address could be taken by another. Keys move into the index, so an
// entry costs one reference, not one per copy.
struct Key {
    PyObject* str = nullptr;  // owned
    std::string text;
    std::size_t hash = 0;

    Key(PyObject* s, std::string t, std::size_t h) : str(Py_XNewRef(s)), text(std::move(t)), hash(h) {}
    Key(Key&& o) noexcept : str(std::exchange(o.str, nullptr)), text(std::move(o.text)), hash(o.hash) {}
    Key& operator=(Key&& o) noexcept {
        std::swap(str, o.str);
        text = std::move(o.text);
        hash = o.hash;
        return *this;
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { Py_XDECREF(str); }

    bool operator==(const Key& o) const {
        if (str || o.str) {
            if (!str || !o.str) return false;
            if (str == o.str) return true;
            // Equal str have equal length, the same (narrowest) kind and the
            // same bytes; both were hashed, so their data is in place.
            if (hash != o.hash) return false;
            const Py_ssize_t len = PyUnicode_GET_LENGTH(str);
            const int kind = PyUnicode_KIND(str);
            return len == PyUnicode_GET_LENGTH(o.str) && kind == PyUnicode_KIND(o.str) &&
                   std::memcmp(PyUnicode_DATA(str), PyUnicode_DATA(o.str), static_cast<std::size_t>(len) * kind) == 0;
        }
        return text == o.text;
    }
};
struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash; }
};

Key str_key(PyObject* s) {
    const Py_hash_t h = PyObject_Hash(s);
    if (h == -1) throw nb::python_error();
    return {s, {}, static_cast<std::size_t>(h)};
}

Key text_key(std::string text) {
    const std::size_t h = std::hash<std::string>{}(text);
    return {nullptr, std::move(text), h};
}

// The key of a value that is not a str.
Key other_key(PyObject* v, bool private_data) {
    if (v == nullptr || v == Py_None) return text_key(fm::null_join_key());
    if (PyBool_Check(v)) return text_key(fm::bool_join_key(v == Py_True));
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) {
            if (i == -1 && PyErr_Occurred()) throw nb::python_error();
            return text_key(fm::integer_join_key(i));
        }
    } else if (PyFloat_CheckExact(v)) {
        return text_key(fm::float_join_key(PyFloat_AS_DOUBLE(v)));
    } else if (PyDict_CheckExact(v)) {
        PyObject* oid = PyDict_GetItemString(v, "$oid");
        if (oid && PyUnicode_CheckExact(oid)) return str_key(oid);
    }
    std::string text = fm::join_key(to_json(v, private_data));
    // A str subclass and anything that converts to a string meet strings.
    if (!text.empty() && text[0] == 's') return str_key(str_of_view(std::string_view(text).substr(1)).ptr());
    return text_key(std::move(text));
}

// The key of a value (null for a missing member); a str, the usual key, inline.
inline Key key_of(PyObject* v, bool private_data) {
    if (v != nullptr && PyUnicode_CheckExact(v)) return str_key(v);
    return other_key(v, private_data);
}

// True when str() of a dict key is the interpreter's own (the conversion
// names a key that is not a str by its str()).
bool plain_key(PyObject* k) {
    PyTypeObject* t = Py_TYPE(k);
    return k == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type;
}

// The member of a dict whose key the conversion names `name`, for a dict
// holding keys that are not str (a lookup by `name` missed): the last of
// the keys that name it, as in the conversion. The items are held while
// keys are named, which may run host code.
nb::object named_member(PyObject* d, PyObject* name, bool private_data) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool other = false;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (PyUnicode_CheckExact(k)) continue;
        if (!private_data && !PyUnicode_Check(k) && !plain_key(k)) throw NeedsPrivateCopy{};
        other = true;
    }
    if (!other) return {};
    std::vector<std::pair<nb::object, nb::object>> items;
    pos = 0;
    while (PyDict_Next(d, &pos, &k, &v)) items.emplace_back(nb::borrow(k), nb::borrow(v));
    nb::object found;
    for (auto& [key, value] : items) {
        const nb::object text = PyUnicode_Check(key.ptr()) ? key : checked(PyObject_Str(key.ptr()));
        const int eq = PyUnicode_Compare(text.ptr(), name);
        if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
        if (eq == 0) found = value;
    }
    return found;
}

// A row and its position in its list.
struct Visit {
    PyObject* row;
    std::uint32_t index;
};

// The rows in the order of their addresses, in blocks of 256 bytes. Reading
// rows in list order jumps through memory when the list is not in the order
// the rows were made (a shuffled or re-sorted result): past the size of the
// caches every row costs a miss, and a million rows cost far more than ten
// times a hundred thousand. In address order the same reads run through
// memory once. A list whose rows mostly follow each other in memory (as a
// driver makes them) is read as it is; otherwise a counting sort on the
// block numbers relative to the lowest row, in one pass of up to 13 bits or
// two (blocks further apart than 16 GiB interleave, each run still in order).
std::vector<Visit> address_order(PyObject* const* rows, std::size_t n) {
    std::vector<Visit> visits(n);
    if (n == 0) return visits;
    auto addr = [&](PyObject* row) { return reinterpret_cast<std::uintptr_t>(row); };
    // A step of more than 64 KiB either way leaves what the caches just read.
    constexpr std::uintptr_t kNear = std::uintptr_t{1} << 16;
    std::size_t far = 0;
    std::uintptr_t lo = addr(rows[0]), hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
        visits[i] = {rows[i], static_cast<std::uint32_t>(i)};
        if (i > 0 && addr(rows[i]) - addr(rows[i - 1]) + kNear > 2 * kNear) ++far;
        lo = std::min(lo, addr(rows[i]));
        hi = std::max(hi, addr(rows[i]));
    }
    if (far <= n / 16) return visits;
    constexpr unsigned kBlock = 8, kMaxWidth = 13;
    const auto bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>((hi - lo) >> kBlock)));
    const unsigned passes = bits <= kMaxWidth ? 1 : 2;
    const unsigned width = std::min(kMaxWidth, (bits + passes - 1) / passes);
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    std::vector<Visit> spare(n);
    std::vector<std::size_t> start(std::size_t{1} << width);
    for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned shift = kBlock + pass * width;
        auto bucket = [&](const Visit& v) { return ((addr(v.row) - lo) >> shift) & mask; };
        std::fill(start.begin(), start.end(), 0);
        for (const Visit& v : visits) ++start[bucket(v)];
        std::size_t sum = 0;
        for (std::size_t& c : start) sum += std::exchange(c, sum);
        for (const Visit& v : visits) spare[start[bucket(v)]++] = v;
        visits.swap(spare);
    }
    return visits;
}

// The rows of one result, snapshot into a tuple so that they stay alive
// whatever host code does to the caller's list, and the order in which the
// join reads them. The tuple takes its references in that order too: on a
// list not in the order its rows were made, list order would cost a cache
// miss per row for the references alone.
struct Unit {
    nb::object rows;  // a tuple
    std::vector<Visit> order;

    explicit Unit(PyObject* seq) {
#ifdef Py_GIL_DISABLED
        // Read under the list's own lock.
        const bool own_order = false;
#else
        const bool own_order = PyList_CheckExact(seq);
#endif
        if (!own_order) {
            // A tuple holds its rows already; a list subclass is read its own way.
            rows = PyTuple_CheckExact(seq) ? nb::borrow(seq) : checked(PySequence_Tuple(seq));
            order = address_order(PySequence_Fast_ITEMS(rows.ptr()), size());
            return;
        }
        const Py_ssize_t n = PyList_GET_SIZE(seq);
        rows = checked(PyTuple_New(n));
        order = address_order(PySequence_Fast_ITEMS(seq), static_cast<std::size_t>(n));
        for (const Visit& v : order) PyTuple_SET_ITEM(rows.ptr(), v.index, Py_NewRef(v.row));
    }

    Unit(Unit&&) noexcept = default;
    Unit& operator=(Unit&&) noexcept = default;

    // A tuple made here lets go of its rows in the same order it took them.
    ~Unit() {
        if (!rows.is_valid() || Py_REFCNT(rows.ptr()) != 1) return;
        for (const Visit& v : order) {
            PyTuple_SET_ITEM(rows.ptr(), v.index, nullptr);
            Py_DECREF(v.row);
        }
    }

    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(rows.ptr())); }
    PyObject* row(std::size_t i) const { return PyTuple_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i)); }
};

// A private copy of the rows of each unit: every dict, list and tuple in
// them, at any depth, is new (a subclass becomes the plain type, which the
// merge reads alike); other values are shared. The rows are first read into
// a tape of strong references without calling anything that could run host
// code, the items of each container taken at once under its lock; building
// the copy (hashing keys that are not str may run host code) then reads only
// the tape. A container met again inside itself, or nested too deeply, is
// shared as it is, for the conversion to refuse.
std::vector<Unit> private_copy(const std::vector<Unit>& units) {
    enum class Kind : char { Leaf, Dict, List, Tuple };
    struct Cell {
        nb::object obj;
        Py_ssize_t n;
        Kind kind;
    };
    std::vector<Cell> tape;
    std::vector<PyObject*> open;      // the containers being read, outermost first
    std::vector<nb::object> pending;  // the items of those containers, not read yet
    auto read = [&](auto& self, PyObject* v) -> void {
        const bool dict = PyDict_Check(v), seq = !dict && (PyList_Check(v) || PyTuple_Check(v));
        if ((!dict && !seq) || open.size() > static_cast<std::size_t>(kMaxDepth) ||
            std::find(open.begin(), open.end(), v) != open.end()) {
            tape.push_back({nb::borrow(v), 0, Kind::Leaf});
            return;
        }
        const std::size_t base = pending.size();
        {
            nb::ft_object_guard guard(v);
            if (dict) {
                Py_ssize_t pos = 0;
                PyObject *k, *val;
                while (PyDict_Next(v, &pos, &k, &val)) {
                    pending.push_back(nb::borrow(k));
                    pending.push_back(nb::borrow(val));
                }
            } else {
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
                    pending.push_back(nb::borrow(PySequence_Fast_GET_ITEM(v, i)));
            }
        }
        const std::size_t end = pending.size();
        const auto n = static_cast<Py_ssize_t>(dict ? (end - base) / 2 : end - base);
        tape.push_back({nb::borrow(v), n, dict ? Kind::Dict : PyList_Check(v) ? Kind::List : Kind::Tuple});
        open.push_back(v);
        // Items are found by position: reading one appends past `end`.
        for (std::size_t i = base; i < end; ++i) {
            nb::object item = std::move(pending[i]);
            if (dict && (i - base) % 2 == 0) tape.push_back({std::move(item), 0, Kind::Leaf});
            else self(self, item.ptr());
        }
        open.pop_back();
        pending.resize(base);
    };
    std::vector<std::size_t> starts;
    for (const Unit& unit : units) {
        starts.push_back(tape.size());
        read(read, unit.rows.ptr());
    }

    std::size_t at = 0;
    auto build = [&](auto& self) -> nb::object {
        Cell& c = tape[at++];
        switch (c.kind) {
        case Kind::Leaf:
            return std::move(c.obj);
        case Kind::Dict: {
            nb::object d = checked(PyDict_New());
            for (Py_ssize_t i = 0; i < c.n; ++i) {
                nb::object k = std::move(tape[at++].obj);
                nb::object v = self(self);
                if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
            }
            return d;
        }
        case Kind::List:
        case Kind::Tuple: {
            const bool list = c.kind == Kind::List;
            nb::object out = checked(list ? PyList_New(c.n) : PyTuple_New(c.n));
            for (Py_ssize_t i = 0; i < c.n; ++i) {
                PyObject* item = self(self).release().ptr();
                if (list)
                    PyList_SET_ITEM(out.ptr(), i, item);
                else
                    PyTuple_SET_ITEM(out.ptr(), i, item);
            }
            return out;
        }
        }
        return {};
    };
    std::vector<Unit> copies;
    for (std::size_t i = 0; i < units.size(); ++i) {
        at = starts[i];
        copies.emplace_back(build(build).ptr());
    }
    return copies;
}

// The join's view of the units' rows and the documents it builds. Rows
// are never taken into the documents: every attached row is a copy (see
// Copier), made while the row is filed where that can be, so that each row
// is read once, in address order.
class PyIo {
public:
    using Doc = nb::object;
    using Node = PyObject*;
    using Row = PyObject*;
    using Val = nb::object;  // invalid for a missing member
    using Key = py::Key;
    using KeyHash = py::KeyHash;
    using Name = nb::object;
    using Copy = nb::object;  // invalid where none was made, or once taken
    static constexpr bool kMovesRows = false;

    PyIo(const std::vector<Unit>& units, bool private_data)
        : units_(units), copier_(private_data), private_data_(private_data) {}

    Name name(std::string_view s) const { return str_of_view(s); }
    std::size_t rows(std::size_t unit) const { return units_[unit].size(); }
    template <class F>
    void visit(std::size_t unit, F&& f) const {
        for (const Visit& v : units_[unit].order) f(v.row, v.index);
    }
    // Copies of the root rows, each holding its place for the relations
    // attached at the top.
    Doc roots(const std::vector<Name>& rels, bool) {
        const Unit& unit = units_[0];
        nb::object root = checked(PyList_New(static_cast<Py_ssize_t>(unit.size())));
        for (std::size_t i = 0; i < unit.size(); ++i)
            PyList_SET_ITEM(root.ptr(), static_cast<Py_ssize_t>(i), copier_.row(unit.row(i), rels, true).release().ptr());
        return root;
    }

    // Read from the caller's rows and from the documents alike. A lookup may
    // run the __eq__ of a key of the caller's: the value is held from here on.
    Val member(PyObject* row, const Name& name) const {
        if (!PyDict_Check(row)) return {};
        if (PyObject* v = PyDict_GetItemWithError(row, name.ptr())) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return named_member(row, name.ptr(), private_data_);
    }
    // Lists and tuples are arrays, as the conversion reads them.
    std::size_t elements(const Val& v) const {
        if (!v) return 0;
        const unsigned long flags = Py_TYPE(v.ptr())->tp_flags;
        if (!(flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS))) return 0;
        return static_cast<std::size_t>(flags & Py_TPFLAGS_LIST_SUBCLASS ? PyList_GET_SIZE(v.ptr()) : PyTuple_GET_SIZE(v.ptr()));
    }
    Val element(const Val& v, std::size_t i) const {
        const auto at = static_cast<Py_ssize_t>(i);
        return nb::borrow(PyList_Check(v.ptr()) ? PyList_GET_ITEM(v.ptr(), at) : PyTuple_GET_ITEM(v.ptr(), at));
    }
    Key key(const Val& v) const { return key_of(v.ptr(), private_data_); }

    // A row holding anything the conversion would normalise is copied when
    // attached, so that only rows that are attached can raise.
    Copy copy(Row row, const std::vector<Name>& rels) { return copier_.row(row, rels, false); }
    Doc take(std::size_t unit, std::uint32_t row, Copy* early, const std::vector<Name>& rels, bool) {
        if (early && early->is_valid()) return std::move(*early);
        return copier_.row(units_[unit].row(row), rels, true);
    }

    Doc null() const { return nb::none(); }
    // Its items are empty until set; a list drops empty items safely when an
    // error ends the merge.
    Doc list(std::size_t n) const { return checked(PyList_New(static_cast<Py_ssize_t>(n))); }
    void set(Doc& list, std::size_t i, Doc&& v) const {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
    }
    // A row copied for this relation holds its place already; a dict that
    // gains the member (a hand-made path through a member of the row's own)
    // is put back in byte order of keys.
    void attach(Node obj, const Name& rel, Doc&& v) const {
        const Py_ssize_t before = PyDict_GET_SIZE(obj);
        if (PyDict_SetItem(obj, rel.ptr(), v.ptr()) != 0) throw nb::python_error();
        if (PyDict_GET_SIZE(obj) != before) order_keys(obj);
    }

    // The documents are the merge's own: dicts with str keys, and lists.
    Node node(Doc& d) const { return d.ptr(); }
    bool is_object(Node n) const { return PyDict_Check(n); }
    bool is_list(Node n) const { return PyList_Check(n); }
    std::size_t size(Node list) const { return static_cast<std::size_t>(PyList_GET_SIZE(list)); }
    Node at(Node list, std::size_t i) const { return PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)); }
    Node find(Node obj, const Name& name) const {
        PyObject* m = PyDict_GetItemWithError(obj, name.ptr());
        if (!m && PyErr_Occurred()) throw nb::python_error();
        return m;
    }
    void erase(Node obj, const Name& name) const {
        if (PyDict_DelItem(obj, name.ptr()) == 0) return;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }

private:
    static void order_keys(PyObject* d) {
        Py_ssize_t pos = 0;
        PyObject *k, *v, *prev = nullptr;
        bool sorted = true;
        while (sorted && PyDict_Next(d, &pos, &k, &v)) {
            sorted = !prev || PyUnicode_Compare(prev, k) < 0;
            prev = k;
        }
        if (sorted) return;
        nb::object items = checked(PyDict_Items(d));
        if (PyList_Sort(items.ptr()) != 0) throw nb::python_error();
        PyDict_Clear(d);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            if (PyDict_SetItem(d, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)) != 0) throw nb::python_error();
        }
    }

    const std::vector<Unit>& units_;
    Copier copier_;
    bool private_data_;
};

nb::object merge_units(const std::vector<fm::Edge>& edges, const std::vector<Unit>& units, bool private_data) {
    PyIo io(units, private_data);
    return fm::MergeFold<PyIo>(io, edges).run();
}

nb::object merge_rows(const Json& plan, nb::handle results) {
    // The documents built here hold no cycles: collecting while a million
    // of them are made would only walk them again and again.
    struct Release {
        int gc_was_enabled = PyGC_Disable();
        ~Release() {
            if (gc_was_enabled) PyGC_Enable();
        }
    } release;
    const std::size_t n_units = fm::unit_count(plan);
    // The results and each unit are snapshot into tuples: host code run
    // during the merge may empty the caller's lists, not the rows read.
    nb::object seq;
    std::size_t n_results = 0;
    if (PyList_Check(results.ptr()) || PyTuple_Check(results.ptr())) {
        seq = checked(PySequence_Tuple(results.ptr()));
        n_results = static_cast<std::size_t>(PyTuple_GET_SIZE(seq.ptr()));
    }
    fm::check_result_count(n_results, n_units);
    if (n_units == 0) return checked(PyList_New(0));
    const std::uint64_t cap = fm::row_cap(plan);
    std::vector<Unit> units;
    for (std::size_t i = 0; i < n_results; ++i) {
        PyObject* r = PyTuple_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i));
        const bool is_array = PyList_Check(r) || PyTuple_Check(r);
        if (!is_array) fm::check_unit_rows(i, false, 0, cap);
        units.emplace_back(r);
        // The rows counted are those the snapshot holds.
        fm::check_unit_rows(i, true, units.back().size(), cap);
    }
    const std::vector<fm::Edge> edges = fm::read_edges(plan);
#ifndef Py_GIL_DISABLED
    try {
        return merge_units(edges, units, false);
    } catch (const NeedsPrivateCopy&) {
        // Nothing ran host code yet: the copy is of the rows as passed.
    }
#endif
    return merge_units(edges, private_copy(units), true);
}

}  // namespace

void add_federation(RegistryClass& cls) {
    cls.def("plan_federated",
            shared([](const PyRegistry& r, std::string_view gql, ParamsArg params, CtxArg ctx, JsonArg ds_config) {
                return api::plan_federated(r.state, gql, std::move(params.value), ctx.get(), ds_config.value);
            }),
            "gql"_a, "params"_a.none() = nb::none(), "ctx"_a.none() = nb::none(), "ds_config"_a.none() = nb::none());
    cls.def("merge_federated",
            [](PyRegistry& self, nb::handle plan, nb::handle results) -> nb::object {
                BorrowFlag::Guard guard(self.borrow, Access::Shared);
                // The plan and any value converted during the merge live in
                // this call's arena; the documents handed back are Python objects.
                json::ArenaScope arena;
                JsonArg converted(plan.is_none() ? Json() : convert::py_to_json(plan));
                return merge_rows(converted.value, results);
            },
            "plan"_a.none(), "results"_a.none());
}

}  // namespace kelvara::py
