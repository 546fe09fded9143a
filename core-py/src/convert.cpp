// Python <-> JSON conversion.
//
// Type tests run in a fixed order: the exact-bool test precedes the int test
// so that True never becomes the number 1. Strong references are held on
// every element while it is converted, because converting a non-str dict key
// runs str(), which is arbitrary Python code (it may even call back into this
// module; the callee pushes an arena of its own, so ours is left intact).
//
// Inbound, everything is built straight into the call's arena in one pass.
// Dict keys are interned: each key str is turned into bytes once per
// conversion and every member with that key shares them. Dicts with the same
// keys in the same order (the records of a list) reuse a remembered layout:
// the sorted slot of each key and the host's order, so their members go
// straight to place without a sort. Documents whose key sets do not repeat
// switch the layout cache off after a few misses.
//
// Outbound, a str the host gave is handed back as it is, key strs are
// created once per distinct key and reused, and short strings come from a
// table shared across calls.
#include "convert.hpp"

#include "json/object_builder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kelvara::convert {

namespace {

constexpr const char* kUnsupported = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";

Json int_to_json(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return json::integer(v);
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Json(static_cast<std::uint64_t>(u));
        PyErr_Clear();
    }
    const double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw nb::type_error("整数超出 JSON 数值模型可表示的范围（超出 double 范围）");
    }
    return Json(d);
}

// The UTF-8 bytes of a str (ASCII strs without a call into the interpreter).
std::string_view utf8_of(PyObject* o) {
    if (PyUnicode_IS_COMPACT_ASCII(o))
        return {static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw nb::python_error();
    return {s, static_cast<std::size_t>(n)};
}

// Guards the C stack against pathologically deep values: past the
// interpreter's recursion limit the conversion raises RecursionError.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while converting a value to JSON")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// The host strs a call's values point into. A conversion inside a call
// (an ArenaScope) does not copy the bytes of an ASCII str: the value views
// the str's own bytes, and the str is held here until the call's arena goes.
// Converting back hands out the same str again, found from the address of
// its bytes, instead of building a new one: no copy, no allocation, and a
// key keeps its cached hash.
class HostRefs final : public json::ArenaHook {
public:
    // The holder of the arena on top, made on first use; none outside a call.
    static HostRefs* of(json::Arena& arena, bool create) {
        if (!arena.scoped()) return nullptr;
        if (json::ArenaHook* h = arena.find_hook(&release_all)) return static_cast<HostRefs*>(h);
        if (!create) return nullptr;
        auto* refs = new HostRefs;
        arena.add_hook(refs);
        return refs;
    }

    // The value's bytes are `o`'s own, valid while this holder lives.
    std::string_view hold(PyObject* o) {
        held_.push_back(Py_NewRef(o));
        return bytes(o);
    }
    // As hold, for keys: each key str is held once and can be found again.
    std::string_view hold_key(PyObject* o) {
        if (keys_.size() / 2 <= key_count_) grow();
        for (std::size_t i = slot(o);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == o) break;
            if (!keys_[i]) {
                keys_[i] = Py_NewRef(o);
                ++key_count_;
                break;
            }
        }
        return bytes(o);
    }
    // The key str whose bytes start at `data`, if it is held here.
    PyObject* key_at(const char* data) const noexcept {
        if (keys_.empty()) return nullptr;
        PyObject* o = owner(data);
        for (std::size_t i = slot(o);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == o) return o;
            if (!keys_[i]) return nullptr;
        }
    }

    // Only exact, compact ASCII strs: their bytes are their UTF-8 and sit
    // right after the object header, so the object is found from them.
    static bool sharable(PyObject* o) noexcept { return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o); }
    static PyObject* owner(const char* data) noexcept {
        return reinterpret_cast<PyObject*>(reinterpret_cast<PyASCIIObject*>(const_cast<char*>(data)) - 1);
    }

private:
    HostRefs() { release = &release_all; }
    ~HostRefs() {
        for (PyObject* o : held_) Py_DECREF(o);
        for (PyObject* o : keys_) Py_XDECREF(o);
    }
    static void release_all(json::ArenaHook* h) noexcept { delete static_cast<HostRefs*>(h); }

    static std::string_view bytes(PyObject* o) noexcept {
        return {static_cast<const char*>(PyUnicode_DATA(o)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
    }
    // Fibonacci hashing: the top bits of the product spread nearby addresses.
    std::size_t slot(PyObject* o) const noexcept {
        return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(o) * 0x9E3779B97F4A7C15ull >> shift_);
    }
    void grow() {
        std::vector<PyObject*> old(std::max<std::size_t>(64, keys_.size() * 2), nullptr);
        old.swap(keys_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(keys_.size()));
        for (PyObject* o : old) {
            if (!o) continue;
            std::size_t i = slot(o);
            while (keys_[i]) i = (i + 1) & (keys_.size() - 1);
            keys_[i] = o;
        }
    }

    std::vector<PyObject*> held_;
    std::vector<PyObject*> keys_;  // open addressing; null is empty
    std::size_t key_count_ = 0;
    unsigned shift_ = 64;
};

class Reader {
public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { reset(); }

    // Readers are reused across calls (see Pool): begin() binds one to the
    // arena on top, reset() drops every reference it took, touching only
    // the slots it used.
    void begin() {
        arena_ = &json::current_arena();
        share_ = arena_->scoped();
    }
    void reset() {
        for (std::uint16_t i : used_keys_) {
            Py_DECREF(keys_[i].str);
            keys_[i].str = nullptr;
        }
        used_keys_.clear();
        for (std::uint16_t i : used_layouts_) {
            for (PyObject* k : layouts_[i].keys) Py_DECREF(k);
            layouts_[i].keys.clear();
        }
        used_layouts_.clear();
        pending_.clear();
        pending_keys_.clear();
        layout_hits_ = layout_misses_ = 0;
        layouts_on_ = true;
        context_ = nullptr;
        refs_ = nullptr;
    }

    Json convert(PyObject* o) {
        // Exact types first (the common case, no subclass walk), then
        // subclasses in the fixed order: bool is tested exactly and before int.
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type) return string(o);
        if (t == &PyDict_Type) {
            RecursionGuard guard;
            return dict(o);
        }
        if (t == &PyLong_Type) return int_to_json(o);
        if (t == &PyFloat_Type) return real(o);
        if (o == Py_None) return Json();
        if (t == &PyBool_Type) return Json(o == Py_True);
        if (t == &PyList_Type || t == &PyTuple_Type) {
            RecursionGuard guard;
            return list(o);
        }
        if (PyLong_Check(o)) return int_to_json(o);
        if (PyFloat_Check(o)) return real(o);
        if (PyUnicode_Check(o)) return string(o);
        if (PyList_Check(o) || PyTuple_Check(o)) {
            RecursionGuard guard;
            return list(o);
        }
        if (PyDict_Check(o)) {
            RecursionGuard guard;
            return dict(o);
        }
        throw nb::type_error(kUnsupported);
    }

private:
    static Json real(PyObject* o) {
        const double d = PyFloat_AS_DOUBLE(o);
        return std::isfinite(d) ? Json(d) : Json();
    }

    Json string(PyObject* o) {
        if (share_ && HostRefs::sharable(o)) return Json::host_string(refs()->hold(o));
        return Json::string_view_of(json::copy_string(*arena_, utf8_of(o)));
    }

    HostRefs* refs() {
        if (!refs_) refs_ = HostRefs::of(*arena_, true);
        return refs_;
    }

    Json list(PyObject* o) {
        JsonArray arr;
        if (PyTuple_Check(o)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(o);
            arr.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) arr.push_back(convert(PyTuple_GET_ITEM(o, i)));
            return Json(std::move(arr));
        }
        nb::ft_object_guard guard(o);
        arr.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            arr.push_back(convert(item.ptr()));
        }
        return Json(std::move(arr));
    }

    // The interned bytes of a str key. The cache holds a reference to each
    // key str it remembers, so an address can never be reused by another
    // str while the conversion runs.
    JsonString key_of(PyObject* key) {
        const std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 4) & (kKeySlots - 1);
        KeySlot& slot = keys_[i];
        if (slot.str == key) return slot.bytes;
        const JsonString bytes(share_ && HostRefs::sharable(key) ? refs()->hold_key(key)
                                                                 : json::copy_string(*arena_, utf8_of(key)));
        if (slot.str) Py_DECREF(slot.str);
        else used_keys_.push_back(static_cast<std::uint16_t>(i));
        slot.str = Py_NewRef(key);
        slot.bytes = bytes;
        return bytes;
    }

    // Keys and host order of dicts seen before, keyed by size and first key.
    struct Layout {
        std::vector<PyObject*> keys;           // host order; strong references
        const std::uint32_t* to_host = nullptr;  // sorted slot -> host position (arena)
        const std::uint32_t* given = nullptr;    // host position -> sorted slot; null when sorted
        std::uint64_t generation = 0;            // changes whenever the slot is replaced
    };

    // The slot of a layout: by size, first key and the key the dict sits
    // under (records of a list and their nested objects stay apart).
    std::size_t slot_for(std::size_t n, PyObject* first, PyObject* context) {
        const auto a = reinterpret_cast<std::uintptr_t>(first) >> 4;
        const auto b = reinterpret_cast<std::uintptr_t>(context) >> 4;
        return (a ^ (b * 31) ^ (n * 7)) & (kLayouts - 1);
    }

    Layout* layout_for(std::size_t n, PyObject* first) {
        if (!layouts_on_ || n == 0 || n > kMaxLayoutKeys) return nullptr;
        Layout& l = layouts_[slot_for(n, first, context_)];
        return l.keys.size() == n && l.keys[0] == first ? &l : nullptr;
    }

    void remember_layout(std::size_t base, std::size_t n, const std::uint32_t* to_host, const std::uint32_t* given) {
        if (!layouts_on_ || n == 0 || n > kMaxLayoutKeys) return;
        // Documents whose key sets do not repeat stop paying for layouts.
        if (++layout_misses_ > 32 && layout_misses_ > 4 * layout_hits_) {
            layouts_on_ = false;
            return;
        }
        const std::size_t at = slot_for(n, pending_keys_[base], context_);
        Layout& l = layouts_[at];
        if (l.keys.empty()) used_layouts_.push_back(static_cast<std::uint16_t>(at));
        for (PyObject* k : l.keys) Py_DECREF(k);
        l.keys.assign(pending_keys_.begin() + static_cast<std::ptrdiff_t>(base),
                      pending_keys_.begin() + static_cast<std::ptrdiff_t>(base + n));
        for (PyObject* k : l.keys) Py_INCREF(k);
        l.to_host = to_host;
        l.given = given;
        l.generation = ++generation_;
    }

    Json dict(PyObject* o) {
        nb::ft_object_guard guard(o);
        const std::size_t base = pending_.size();
        bool all_str = true;
        // A nested dict may replace the slot of our layout: the generation
        // tells, and we then take the sorting path.
        Layout* layout = nullptr;
        std::uint64_t generation = 0;
        bool layout_ok = false;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        std::size_t i = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            JsonString name;
            if (PyUnicode_CheckExact(key)) {
                name = key_of(key);
            } else {
                // str() may run host code that changes dicts we have seen:
                // remembered layouts could then name freed keys.
                all_str = false;
                layouts_on_ = false;
                nb::object rendered = nb::steal(PyUnicode_Check(key) ? Py_NewRef(key) : PyObject_Str(key));
                if (!rendered) throw nb::python_error();
                name = JsonString(json::copy_string(*arena_, utf8_of(rendered.ptr())));
            }
            if (i == 0) {
                layout = all_str && layouts_on_ ? layout_for(static_cast<std::size_t>(PyDict_GET_SIZE(o)), key) : nullptr;
                layout_ok = layout != nullptr;
                if (layout) generation = layout->generation;
            } else if (layout_ok && (layout->generation != generation || i >= layout->keys.size() ||
                                     layout->keys[i] != key)) {
                layout_ok = false;
            }
            pending_keys_.push_back(all_str ? key : nullptr);
            pending_.push_back(JsonMember{name, Json()});
            // The value converts after its slot exists: nested dicts append
            // after it and take their members off again before returning.
            PyObject* outer = context_;
            context_ = key;
            Json converted = convert(v.ptr());
            context_ = outer;
            pending_[base + i].second = std::move(converted);
            ++i;
        }
        const std::size_t n = i;
        Json out = finish(base, n, all_str && layouts_on_, layouts_on_ && layout_ok && layout->generation == generation && n == layout->keys.size() ? layout : nullptr);
        pending_.resize(base);
        pending_keys_.resize(base);
        return out;
    }

    // Moves the n pending members from `base` into a new object in byte order.
    Json finish(std::size_t base, std::size_t n, bool all_str, const Layout* layout) {
        json::ObjectBuilder out(*arena_, n);
        JsonMember* in = pending_.data() + base;
        if (layout) {
            ++layout_hits_;
            for (std::size_t s = 0; s < n; ++s) out.push(std::move(in[layout->to_host[s]]));
            out.given_order(layout->given);
            return out.finish();
        }
        bool sorted = true;
        for (std::size_t j = 1; j < n && sorted; ++j) sorted = in[j - 1].first < in[j].first;
        if (sorted) {
            out.push_all(in, n);
            if (all_str) remember_layout(base, n, identity(n), nullptr);
            return out.finish();
        }
        auto* to_host = static_cast<std::uint32_t*>(arena_->allocate(n * sizeof(std::uint32_t)));
        for (std::size_t j = 0; j < n; ++j) to_host[j] = static_cast<std::uint32_t>(j);
        // Stable, so that of two keys that render alike the later one is last.
        auto less = [&](std::uint32_t a, std::uint32_t b) { return in[a].first < in[b].first; };
        if (n <= 16) {
            // Small objects: insertion sort, no buffer to allocate.
            for (std::size_t j = 1; j < n; ++j) {
                const std::uint32_t x = to_host[j];
                std::size_t k = j;
                for (; k > 0 && less(x, to_host[k - 1]); --k) to_host[k] = to_host[k - 1];
                to_host[k] = x;
            }
        } else {
            std::stable_sort(to_host, to_host + n, less);
        }
        // A later key that renders like an earlier one replaces it.
        for (std::size_t s = 0; s < n; ++s) out.push_or_replace(std::move(in[to_host[s]]));
        if (out.size() == n) {
            auto* given = static_cast<std::uint32_t*>(arena_->allocate(n * sizeof(std::uint32_t)));
            for (std::size_t s = 0; s < n; ++s) given[to_host[s]] = static_cast<std::uint32_t>(s);
            // given[host position] is a sorted slot; JsonObject::given wants
            // the slot of the i-th host key, which is exactly that.
            out.given_order(given);
            if (all_str) remember_layout(base, n, to_host, given);
        }
        return out.finish();
    }

    const std::uint32_t* identity(std::size_t n) {
        auto* id = static_cast<std::uint32_t*>(arena_->allocate(n * sizeof(std::uint32_t)));
        for (std::size_t j = 0; j < n; ++j) id[j] = static_cast<std::uint32_t>(j);
        return id;
    }

    static constexpr std::size_t kKeySlots = 512;
    static constexpr std::size_t kLayouts = 32;
    static constexpr std::size_t kMaxLayoutKeys = 64;

    struct KeySlot {
        PyObject* str = nullptr;
        JsonString bytes;
    };

    json::Arena* arena_ = nullptr;
    HostRefs* refs_ = nullptr;  // made on the first str shared
    bool share_ = false;        // inside a call: strs are shared, not copied
    std::array<KeySlot, kKeySlots> keys_{};
    std::vector<std::uint16_t> used_keys_;
    std::vector<std::uint16_t> used_layouts_;
    std::array<Layout, kLayouts> layouts_{};
    std::vector<JsonMember> pending_;   // members of the dicts being converted
    std::vector<PyObject*> pending_keys_;  // their key strs (borrowed), null for non-str
    std::uint64_t generation_ = 0;
    PyObject* context_ = nullptr;  // the key whose value is being converted (only hashed)
    std::size_t layout_hits_ = 0;
    std::size_t layout_misses_ = 0;
    bool layouts_on_ = true;
};

bool is_ascii(std::string_view s) {
    unsigned char acc = 0;
    for (unsigned char c : s) acc |= c;
    return acc < 0x80;
}

PyObject* str_to_py(std::string_view s) {
    PyObject* r = nullptr;
    if (is_ascii(s)) {
        // ASCII needs no decoding: copy the bytes into a compact str.
        r = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
        if (r) std::memcpy(PyUnicode_DATA(r), s.data(), s.size());
    } else {
        r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    }
    if (!r) throw nb::python_error();
    return r;
}

PyObject* new_dict(std::size_t size) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
#else
    (void)size;
    return PyDict_New();
#endif
}

// Strs for the core's own short strings: keys and values of the formats
// ("collection", "$match", "find", "default"), model and field names, which
// recur in nearly every result. One table per process, read and written
// only under the GIL, maps a cheap hash of the text to the str last made for
// it; an entry serves only when its text equals the bytes, so a collision
// merely replaces it. The format's own keys are put in at import, interned
// and with their hash computed. A free-threaded build has no GIL to guard
// the table and makes every str anew.
#if !defined(Py_GIL_DISABLED)
constexpr bool kShareStrs = true;
#else
constexpr bool kShareStrs = false;
#endif
constexpr std::size_t kMaxSharedStr = 64;
constexpr unsigned kSharedBits = 11;

constexpr const char* kKnownKeys[] = {
    "_id", "$and", "$or", "$nor", "$not", "$in", "$nin", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists",
    "$expr", "$ifNull", "$cond", "$isArray", "$size", "$sum", "$avg", "$min", "$max", "$count", "$match", "$lookup",
    "$unwind", "$sort", "$skip", "$limit", "$project", "$addFields", "$group", "$set", "$unset", "$inc", "as", "from",
    "let", "pipeline", "path", "preserveNullAndEmptyArrays", "kind", "collection", "source", "namespace", "filter",
    "projection", "doc", "docs", "update", "options", "mode", "commands", "postprocess", "sort", "ast", "inject",
    "fields", "model", "params", "relations", "condition", "limit", "skip", "countCommand", "page", "pageSize",
    "hasMore", "items", "fnRefs", "tokens", "t", "v", "createdAt", "updatedAt", "createdBy", "deletedAt", "command",
    "returns", "needsProbe", "name", "title", "status",
};

// A few loads and multiplies, whatever the length: the first and last eight
// bytes and the length (shorter texts byte by byte).
std::size_t text_slot(std::string_view s) noexcept {
    const std::size_t n = s.size();
    std::uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
    if (n >= 8) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, s.data(), 8);
        std::memcpy(&b, s.data() + n - 8, 8);
        h = (h ^ a) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 31) ^ b) * 0x94D049BB133111EBull;
    } else {
        for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    }
    return static_cast<std::size_t>((h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull >> (64 - kSharedBits));
}

std::array<PyObject*, std::size_t{1} << kSharedBits> shared_strs{};  // strong references, kept until exit

bool same_text(PyObject* str, std::string_view s) noexcept {
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) == s.size() &&
           std::memcmp(PyUnicode_DATA(str), s.data(), s.size()) == 0;
}

// A new reference to a str of `s`: the shared one when there is one.
PyObject* shared_str(std::string_view s) {
    if (!kShareStrs || s.size() > kMaxSharedStr) return str_to_py(s);
    PyObject*& slot = shared_strs[text_slot(s)];
    if (slot && same_text(slot, s)) return Py_NewRef(slot);
    PyObject* str = str_to_py(s);
    // Only ASCII strs are compared by their bytes.
    if (PyUnicode_IS_COMPACT_ASCII(str)) Py_XSETREF(slot, Py_NewRef(str));
    return str;
}

// Object keys repeat across the documents of a result, so one conversion
// keeps a small direct-mapped cache of the key strs it created, found by
// the address of the key's bytes: keys of one conversion are interned, so
// equal keys mostly share their bytes. The bytes live in arenas that outlast
// the conversion, so a remembered address cannot be reused by other bytes.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { reset(); }

    void begin() { refs_ = HostRefs::of(json::current_arena(), false); }
    void reset() {
        refs_ = nullptr;
        for (std::uint16_t i : used_) {
            Py_DECREF(slots_[i].str);
            slots_[i] = Slot{};
        }
        used_.clear();
    }

    // Returns a new reference; throws on allocation failure.
    PyObject* build(const Json& v) {
        PyObject* r = nullptr;
        switch (v.type()) {
            case Json::value_t::null: return Py_NewRef(Py_None);
            case Json::value_t::boolean: return Py_NewRef(v.get<bool>() ? Py_True : Py_False);
            case Json::value_t::number_unsigned: r = PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()); break;
            case Json::value_t::number_integer: r = PyLong_FromLongLong(v.get<std::int64_t>()); break;
            case Json::value_t::number_float: r = PyFloat_FromDouble(v.get<double>()); break;
            case Json::value_t::string:
                if (v.is_host_string()) return Py_NewRef(HostRefs::owner(v.str().data()));
                return shared_str(v.str());
            case Json::value_t::array: {
                const auto& arr = v.get_ref<const JsonArray&>();
                nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
                if (!list) throw nb::python_error();
                PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
                const Json* e = arr.begin();
                for (std::size_t i = 0, n = arr.size(); i < n; ++i) items[i] = build(e[i]);
                return list.release().ptr();
            }
            case Json::value_t::object: {
                const auto& obj = v.get_ref<const JsonObject&>();
                nb::object dict = nb::steal(new_dict(obj.size()));
                if (!dict) throw nb::python_error();
                if (obj.writes_given_order()) {
                    for (std::size_t i = 0; i < obj.size(); ++i) set_member(dict.ptr(), obj.given(i));
                } else {
                    for (const JsonMember& m : obj) set_member(dict.ptr(), m);
                }
                return dict.release().ptr();
            }
        }
        if (!r) throw nb::python_error();
        return r;
    }

private:
    void set_member(PyObject* dict, const JsonMember& m) {
        PyObject* k = key(m.first);
        PyObject* value = nullptr;
        try {
            value = build(m.second);
        } catch (...) {
            Py_DECREF(k);
            throw;
        }
        const int rc = PyDict_SetItem(dict, k, value);
        Py_DECREF(k);
        Py_DECREF(value);
        if (rc != 0) throw nb::python_error();
    }

    // A new reference to the str for `k`.
    PyObject* key(std::string_view k) {
        const std::size_t i = (reinterpret_cast<std::uintptr_t>(k.data()) >> 3) & (kSlots - 1);
        Slot& slot = slots_[i];
        if (slot.str && slot.data == k.data() && slot.size == k.size()) return Py_NewRef(slot.str);
        PyObject* str = refs_ ? refs_->key_at(k.data()) : nullptr;
        if (str) Py_INCREF(str);
        else str = shared_str(k);
        if (slot.str) Py_DECREF(slot.str);
        else used_.push_back(static_cast<std::uint16_t>(i));
        slot = {k.data(), k.size(), Py_NewRef(str)};
        return str;
    }

    static constexpr std::size_t kSlots = 256;

    struct Slot {
        const char* data = nullptr;
        std::size_t size = 0;
        PyObject* str = nullptr;
    };
    std::array<Slot, kSlots> slots_{};
    std::vector<std::uint16_t> used_;
    const HostRefs* refs_ = nullptr;  // the call's shared key strs, if any
};

// Readers and writers are a few kilobytes each: every thread keeps the ones
// it made and lends them out, one per conversion in progress (a callback
// that re-enters the module during a conversion borrows another).
template <class T>
class Lease {
public:
    Lease() {
        std::vector<std::unique_ptr<T>>& pool = free_list();
        if (pool.empty()) {
            item_ = std::make_unique<T>();
        } else {
            item_ = std::move(pool.back());
            pool.pop_back();
        }
        item_->begin();
    }
    ~Lease() {
        item_->reset();
        std::vector<std::unique_ptr<T>>& pool = free_list();
        if (pool.size() < 4) pool.push_back(std::move(item_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T* operator->() { return item_.get(); }

private:
    static std::vector<std::unique_ptr<T>>& free_list() {
        thread_local std::vector<std::unique_ptr<T>> pool;
        return pool;
    }
    std::unique_ptr<T> item_;
};

}  // namespace

void init_known_keys() {
    if (!kShareStrs) return;
    for (const char* name : kKnownKeys) {
        PyObject* str = PyUnicode_InternFromString(name);
        if (!str) throw nb::python_error();
        PyObject_Hash(str);  // computed once, cached in the str
        Py_XSETREF(shared_strs[text_slot(name)], str);
    }
}

Json py_to_json(nb::handle obj) {
    Lease<Reader> reader;
    return reader->convert(obj.ptr());
}

nb::object interned(std::string_view s) {
    PyObject* p = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (p == nullptr) throw nb::python_error();
    PyUnicode_InternInPlace(&p);
    return nb::steal(p);
}

nb::object json_to_py(const Json& value) {
    Lease<Writer> writer;
    return nb::steal(writer->build(value));
}

nb::object to_py(Json&& value) { return json_to_py(value); }

std::vector<std::string> names_from(nb::handle obj) {
    constexpr const char* kNotNames = "需要 str 序列（单个 str 不是名字列表）";
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
        throw nb::type_error(kNotNames);
    // A snapshot of the sequence: its elements are held by the tuple.
    nb::object items = nb::steal(PySequence_Tuple(o));
    if (!items) throw nb::python_error();
    std::vector<std::string> out;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_Check(item)) throw nb::type_error(kNotNames);
        out.emplace_back(utf8_of(item));
    }
    return out;
}

std::optional<permission::Context> ctx_from(nb::handle obj) {
    if (!obj.is_valid() || obj.is_none()) return std::nullopt;
    return permission::context_from_value(py_to_json(obj));
}

}  // namespace kelvara::convert
