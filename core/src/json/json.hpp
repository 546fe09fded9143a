// The JSON value model of the whole core.
//
// A `Json` is a 16-byte tagged value: null, bool, u64, i64, double, string,
// array or object. Integers keep their representation (unsigned, signed,
// double are distinct), strings are (pointer, length), and objects are
// arrays of members sorted by key in ascending byte order, searched by
// binary search. Every mutation goes through `JsonObject`, which keeps the
// members sorted, so no caller can break the order.
//
// Memory: every string, array and object lives in an arena (json/arena.hpp).
// A call pushes its own arena and releases it in one step when it returns;
// nothing is freed node by node. Values are still values: copying a `Json`
// copies it deeply into the arena on top of the stack, moving it is a
// pointer move. Values that must outlive a call (schemas, policies) are
// copied into a `json::Stored`, which owns a private arena: that is the only
// way to keep a value between calls.
//
// An object converted from a host mapping also remembers the order in which
// the host gave its keys (`JsonObject::given`). Only sort specifications
// read it; everything else sees byte order.
#pragma once

#include "json/arena.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelvara {

class Json;
struct JsonMember;

// A string or key held by a value: a view into its arena that converts to
// std::string where one is needed and concatenates like one.
class JsonString : public std::string_view {
public:
    constexpr JsonString() noexcept = default;
    constexpr JsonString(std::string_view s) noexcept : std::string_view(s) {}
    constexpr JsonString(const char* p, std::size_t n) noexcept : std::string_view(p, n) {}
    JsonString(std::nullptr_t) = delete;
    operator std::string() const { return std::string(data(), size()); }
};
inline std::string operator+(const std::string& a, JsonString b) { return std::string(a).append(b); }
inline std::string operator+(std::string&& a, JsonString b) { return std::move(a.append(b)); }
inline std::string operator+(const char* a, JsonString b) { return std::string(a).append(b); }
inline std::string operator+(JsonString a, const std::string& b) { return std::string(a).append(b); }
inline std::string operator+(JsonString a, const char* b) { return std::string(a).append(b); }

namespace json::detail {
struct ArrayRep;
struct JsonInit;
struct ObjectRep;
[[noreturn]] void type_error(const char* what);
std::string_view copy_string(Arena& arena, std::string_view s);
}  // namespace json::detail

namespace json {
class ObjectBuilder;

// The bytes of `s` copied into `arena`: where a string made with
// Json::string_view_of, or a key an ObjectBuilder puts in place, can point.
inline std::string_view copy_string(Arena& arena, std::string_view s) { return detail::copy_string(arena, s); }
}  // namespace json

// An array of values. The elements live in the arena that was on top when
// the array first grew; it keeps growing there.
class JsonArray {
public:
    using value_type = Json;
    using iterator = Json*;
    using const_iterator = const Json*;

    JsonArray() noexcept = default;
    JsonArray(const JsonArray& other);
    JsonArray(JsonArray&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    JsonArray(std::initializer_list<json::detail::JsonInit> items);
    JsonArray& operator=(const JsonArray& other);
    JsonArray& operator=(JsonArray&& other) noexcept {
        rep_ = std::exchange(other.rep_, nullptr);
        return *this;
    }
    ~JsonArray() = default;

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    Json* begin() noexcept;
    Json* end() noexcept;
    const Json* begin() const noexcept;
    const Json* end() const noexcept;
    Json& operator[](std::size_t i) noexcept;
    const Json& operator[](std::size_t i) const noexcept;
    Json& at(std::size_t i);
    const Json& at(std::size_t i) const;
    Json& front() noexcept;
    const Json& front() const noexcept;
    Json& back() noexcept;
    const Json& back() const noexcept;

    void reserve(std::size_t n);
    void push_back(Json&& value);
    void push_back(const Json& value);
    template <class... A>
    Json& emplace_back(A&&... args);
    void pop_back() noexcept;
    // Removes [first, last) and returns the position after the removed ones.
    Json* erase(const Json* first, const Json* last) noexcept;
    Json* erase(const Json* pos) noexcept;
    // Inserts before `pos` and returns the position of the new element.
    Json* insert(const Json* pos, Json&& value);
    void clear() noexcept;
    // Drops the elements from `n` on (n <= size()).
    void truncate(std::size_t n) noexcept;

private:
    friend class Json;
    void grow(std::size_t min_capacity);
    json::detail::ArrayRep* rep_ = nullptr;
};
namespace json::detail {
ObjectRep* new_object_rep(Arena& arena, std::size_t capacity);
}

// An object: members sorted by key in ascending byte order. Keys are views
// into the object's arena. Iteration yields `JsonMember`s (`first` is the
// key, `second` the value), in byte order.
class JsonObject {
public:
    using value_type = JsonMember;
    using iterator = JsonMember*;
    using const_iterator = const JsonMember*;

    JsonObject() noexcept = default;
    JsonObject(const JsonObject& other);
    JsonObject(JsonObject&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    JsonObject& operator=(const JsonObject& other);
    JsonObject& operator=(JsonObject&& other) noexcept {
        rep_ = std::exchange(other.rep_, nullptr);
        return *this;
    }
    ~JsonObject() = default;

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    JsonMember* begin() noexcept;
    JsonMember* end() noexcept;
    const JsonMember* begin() const noexcept;
    const JsonMember* end() const noexcept;

    JsonMember* find(std::string_view key) noexcept;
    const JsonMember* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != end(); }
    std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
    Json& at(std::string_view key);
    const Json& at(std::string_view key) const;
    // The member `key`, inserted as null when missing.
    Json& operator[](std::string_view key);

    // Inserts `key` unless present; returns its position and whether it was new.
    std::pair<JsonMember*, bool> emplace(std::string_view key, Json value);
    // As emplace; the hint is where the key is expected (end() for appends).
    JsonMember* emplace_hint(const JsonMember* hint, std::string_view key, Json value);
    // Inserts `key` or replaces its value.
    std::pair<JsonMember*, bool> insert_or_assign(std::string_view key, Json value);
    // Moves in every member of `other` whose key is not here yet; the others
    // stay in `other` (as std::map::merge).
    void merge(JsonObject& other);
    // The first member whose key is not less than `key`.
    JsonMember* lower_bound(std::string_view key) noexcept;
    // Removes every member for which pred(member) holds; returns how many.
    template <class Pred>
    std::size_t erase_if(Pred pred);
    std::size_t erase(std::string_view key) noexcept;
    // Removes the member at `pos`; returns the position after it.
    JsonMember* erase(const JsonMember* pos) noexcept;
    void clear() noexcept;

    // The members in the order the host gave them when this object came from
    // a host mapping and has not been changed since; byte order otherwise.
    std::size_t given_index(std::size_t i) const noexcept;
    const JsonMember& given(std::size_t i) const noexcept;
    bool has_given_order() const noexcept;
    // The members in given order, for range-for: how a sort is read.
    class GivenOrder {
    public:
        struct iterator {
            const JsonObject* obj;
            std::size_t i;
            const JsonMember& operator*() const noexcept { return obj->given(i); }
            iterator& operator++() noexcept {
                ++i;
                return *this;
            }
            bool operator!=(const iterator& o) const noexcept { return i != o.i; }
        };
        explicit GivenOrder(const JsonObject& o) noexcept : obj_(&o) {}
        iterator begin() const noexcept { return {obj_, 0}; }
        iterator end() const noexcept { return {obj_, obj_->size()}; }

    private:
        const JsonObject* obj_;
    };
    GivenOrder in_given_order() const noexcept { return GivenOrder(*this); }
    // Records `keys` (every key of this object, each once) as its given
    // order: how a planner that rewrites a sort keeps the caller's ranking.
    void set_given_order(std::span<const std::string_view> keys);
    // Marks this object to be handed back in its given order (only a sort
    // argument is); every other object goes back in byte order.
    void write_in_given_order() noexcept;
    bool writes_given_order() const noexcept;

private:
    friend class Json;
    friend class json::ObjectBuilder;
    friend struct JsonBuilder;
    void grow(std::size_t min_capacity);
    JsonMember* insert_at(std::size_t pos, std::string_view key, Json&& value);
    std::size_t lower_index(std::string_view key) const noexcept;
    json::detail::ObjectRep* rep_ = nullptr;
};

class Json {
public:
    enum class value_t : std::uint8_t {
        null,
        object,
        array,
        string,
        boolean,
        number_integer,
        number_unsigned,
        number_float,
    };

    Json() noexcept : type_(value_t::null), len_(0), u_(0) {}
    Json(std::nullptr_t) noexcept : Json() {}
    Json(value_t t);
    Json(bool b) noexcept : type_(value_t::boolean), len_(0), b_(b) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char> && std::is_signed_v<T>,
                                        int> = 0>
    Json(T v) noexcept : type_(value_t::number_integer), len_(0), i_(static_cast<std::int64_t>(v)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>,
                                        int> = 0>
    Json(T v) noexcept : type_(value_t::number_unsigned), len_(0), u_(static_cast<std::uint64_t>(v)) {}
    Json(double d) noexcept : type_(value_t::number_float), len_(0), d_(d) {}
    Json(float d) noexcept : Json(static_cast<double>(d)) {}
    Json(std::string_view s);
    Json(const char* s) : Json(std::string_view(s)) {}
    Json(const std::string& s) : Json(std::string_view(s)) {}
    Json(JsonArray a) noexcept : type_(value_t::array), len_(0), arr_(std::move(a)) {}
    Json(JsonObject o) noexcept : type_(value_t::object), len_(0), obj_(std::move(o)) {}
    // An object from its members: Json{{"a", 1}, {"b", "x"}}.
    Json(std::initializer_list<std::pair<std::string_view, json::detail::JsonInit>> members);

    Json(const Json& other);
    Json(Json&& other) noexcept : type_(other.type_), host_(other.host_), len_(other.len_), u_(other.u_) {
        other.type_ = value_t::null;
        other.u_ = 0;
    }
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept {
        if (this != &other) {
            type_ = other.type_;
            host_ = other.host_;
            len_ = other.len_;
            u_ = other.u_;
            other.type_ = value_t::null;
            other.u_ = 0;
        }
        return *this;
    }
    ~Json() = default;

    static Json array() { return Json(JsonArray()); }
    static Json array(std::initializer_list<json::detail::JsonInit> items);
    static Json object() { return Json(JsonObject()); }
    static Json object(std::initializer_list<std::pair<std::string_view, json::detail::JsonInit>> members);
    // A string whose bytes already live in a suitable arena (no copy).
    static Json string_view_of(std::string_view s) noexcept {
        Json j;
        j.type_ = value_t::string;
        j.len_ = static_cast<std::uint32_t>(s.size());
        j.s_ = s.data();
        return j;
    }
    // A string whose bytes belong to a host object that is kept alive as
    // long as the arena on top: the host may hand that object back instead
    // of building a new one. Copies are plain strings in their own arena.
    static Json host_string(std::string_view s) noexcept {
        Json j = string_view_of(s);
        j.host_ = 1;
        return j;
    }
    bool is_host_string() const noexcept { return host_ != 0 && type_ == value_t::string; }

    value_t type() const noexcept { return type_; }
    bool is_null() const noexcept { return type_ == value_t::null; }
    bool is_boolean() const noexcept { return type_ == value_t::boolean; }
    bool is_number() const noexcept { return type_ >= value_t::number_integer; }
    bool is_number_integer() const noexcept {
        return type_ == value_t::number_integer || type_ == value_t::number_unsigned;
    }
    bool is_number_unsigned() const noexcept { return type_ == value_t::number_unsigned; }
    bool is_number_float() const noexcept { return type_ == value_t::number_float; }
    bool is_string() const noexcept { return type_ == value_t::string; }
    bool is_array() const noexcept { return type_ == value_t::array; }
    bool is_object() const noexcept { return type_ == value_t::object; }
    bool is_structured() const noexcept { return is_array() || is_object(); }
    bool is_primitive() const noexcept { return !is_structured(); }

    // Scalars: bool, any arithmetic type (numbers convert as by static_cast),
    // std::string (a copy) and std::string_view (a view into the arena).
    template <class T>
    T get() const;

    // References to the container held: JsonArray& / JsonObject& (const or not).
    template <class T>
    T get_ref() {
        using U = std::remove_cv_t<std::remove_reference_t<T>>;
        if constexpr (std::is_same_v<U, JsonArray>) {
            if (!is_array()) json::detail::type_error("array");
            return arr_;
        } else {
            static_assert(std::is_same_v<U, JsonObject>, "get_ref: JsonArray or JsonObject");
            if (!is_object()) json::detail::type_error("object");
            return obj_;
        }
    }
    template <class T>
    T get_ref() const {
        using U = std::remove_cv_t<std::remove_reference_t<T>>;
        static_assert(std::is_const_v<std::remove_reference_t<T>>, "get_ref on a const value");
        if constexpr (std::is_same_v<U, JsonArray>) {
            if (!is_array()) json::detail::type_error("array");
            return arr_;
        } else {
            static_assert(std::is_same_v<U, JsonObject>, "get_ref: JsonArray or JsonObject");
            if (!is_object()) json::detail::type_error("object");
            return obj_;
        }
    }
    // The members of an object, for range-for with [key, value].
    const JsonObject& items() const { return get_ref<const JsonObject&>(); }
    // The string's bytes (valid while its arena lives).
    JsonString str() const noexcept { return {s_, len_}; }

    // Elements of an array, members of an object; 0 for null, 1 for a scalar.
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // Object access; a null value becomes an empty object first.
    Json& operator[](std::string_view key);
    const Json& operator[](std::string_view key) const;
    Json& operator[](std::size_t i);
    const Json& operator[](std::size_t i) const;
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Json& operator[](I i) { return (*this)[static_cast<std::size_t>(i)]; }
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    const Json& operator[](I i) const { return (*this)[static_cast<std::size_t>(i)]; }
    Json& operator[](const char* key) { return (*this)[std::string_view(key)]; }
    const Json& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    Json& at(std::string_view key);
    const Json& at(std::string_view key) const;
    bool contains(std::string_view key) const noexcept;

    // Array append; a null value becomes an empty array first.
    void push_back(Json&& value);
    void push_back(const Json& value);
    template <class... A>
    Json& emplace_back(A&&... args);

    // Range-for over an array's elements; null iterates nothing.
    Json* begin();
    Json* end();
    const Json* begin() const;
    const Json* end() const;

    // Compact text (same as json::compact).
    std::string dump() const;

private:
    friend class JsonArray;
    friend class JsonObject;
    friend struct JsonBuilder;
    value_t type_;
    std::uint8_t host_ = 0;  // a host string (see host_string)
    std::uint32_t len_;  // string length
    union {
        bool b_;
        std::int64_t i_;
        std::uint64_t u_;
        double d_;
        const char* s_;
        JsonArray arr_;
        JsonObject obj_;
    };
};

static_assert(sizeof(Json) == 16, "Json is a 16-byte value");

namespace json::detail {
// An element of a braced list of values. The list holds its elements as
// const, so the value is mutable: the container takes it by move, and an
// element written as std::move(x) is never copied.
struct JsonInit {
    mutable Json value;
    template <class T, std::enable_if_t<std::is_constructible_v<Json, T&&>, int> = 0>
    JsonInit(T&& v) : value(std::forward<T>(v)) {}
    // A nested object: Json{{"a", {{"b", 1}}}}.
    JsonInit(std::initializer_list<std::pair<std::string_view, JsonInit>> members);
};
}  // namespace json::detail

struct JsonMember {
    JsonString first;  // the key, in the object's arena
    Json second;
};

// Loose equality as JSON readers see it: numbers compare by value across
// representations. The core's own rules use json::strict_equal.
bool operator==(const Json& a, const Json& b);
inline bool operator!=(const Json& a, const Json& b) { return !(a == b); }

namespace json::detail {

struct ArrayRep {
    Arena* arena;
    std::uint32_t size;
    std::uint32_t capacity;
    Json* items() noexcept { return reinterpret_cast<Json*>(this + 1); }
};
static_assert(sizeof(ArrayRep) == 16);

struct ObjectRep {
    Arena* arena;
    std::uint32_t size;
    std::uint32_t capacity;
    // Member indexes in the order the host gave them; null when that is
    // byte order or the object changed since.
    const std::uint32_t* given;
    // Written back to the host in the given order (a sort argument).
    bool write_given;
    JsonMember* members() noexcept { return reinterpret_cast<JsonMember*>(this + 1); }
};
static_assert(sizeof(ObjectRep) == 32);

}  // namespace json::detail

// ---- inline members ---------------------------------------------------------

inline std::size_t JsonArray::size() const noexcept { return rep_ ? rep_->size : 0; }
inline Json* JsonArray::begin() noexcept { return rep_ ? rep_->items() : nullptr; }
inline Json* JsonArray::end() noexcept { return rep_ ? rep_->items() + rep_->size : nullptr; }
inline const Json* JsonArray::begin() const noexcept { return rep_ ? rep_->items() : nullptr; }
inline const Json* JsonArray::end() const noexcept { return rep_ ? rep_->items() + rep_->size : nullptr; }
inline Json& JsonArray::operator[](std::size_t i) noexcept { return begin()[i]; }
inline const Json& JsonArray::operator[](std::size_t i) const noexcept { return begin()[i]; }
inline Json& JsonArray::front() noexcept { return *begin(); }
inline const Json& JsonArray::front() const noexcept { return *begin(); }
inline Json& JsonArray::back() noexcept { return end()[-1]; }
inline const Json& JsonArray::back() const noexcept { return end()[-1]; }
inline void JsonArray::push_back(Json&& value) {
    if (!rep_ || rep_->size == rep_->capacity) grow(size() + 1);
    new (rep_->items() + rep_->size) Json(std::move(value));
    ++rep_->size;
}
inline void JsonArray::push_back(const Json& value) { push_back(Json(value)); }
template <class... A>
Json& JsonArray::emplace_back(A&&... args) {
    Json v(std::forward<A>(args)...);
    push_back(std::move(v));
    return back();
}

inline std::size_t JsonObject::size() const noexcept { return rep_ ? rep_->size : 0; }
inline JsonMember* JsonObject::begin() noexcept { return rep_ ? rep_->members() : nullptr; }
inline JsonMember* JsonObject::end() noexcept { return rep_ ? rep_->members() + rep_->size : nullptr; }
inline const JsonMember* JsonObject::begin() const noexcept { return rep_ ? rep_->members() : nullptr; }
inline const JsonMember* JsonObject::end() const noexcept { return rep_ ? rep_->members() + rep_->size : nullptr; }
inline std::size_t JsonObject::given_index(std::size_t i) const noexcept {
    return rep_ && rep_->given ? rep_->given[i] : i;
}
inline Json* JsonArray::erase(const Json* pos) noexcept { return erase(pos, pos + 1); }
inline JsonMember* JsonObject::lower_bound(std::string_view key) noexcept { return begin() + lower_index(key); }
template <class Pred>
std::size_t JsonObject::erase_if(Pred pred) {
    std::size_t removed = 0;
    for (JsonMember* it = begin(); it != end();) {
        if (pred(*it)) {
            it = erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}
inline bool JsonObject::has_given_order() const noexcept { return rep_ && rep_->given; }
inline void JsonObject::write_in_given_order() noexcept {
    if (rep_) rep_->write_given = rep_->given != nullptr;
}
inline bool JsonObject::writes_given_order() const noexcept { return rep_ && rep_->write_given && rep_->given; }
inline const JsonMember& JsonObject::given(std::size_t i) const noexcept { return begin()[given_index(i)]; }

template <class... A>
Json& Json::emplace_back(A&&... args) {
    Json v(std::forward<A>(args)...);
    push_back(std::move(v));
    return arr_.back();
}

template <class T>
T Json::get() const {
    if constexpr (std::is_same_v<T, bool>) {
        if (type_ != value_t::boolean) json::detail::type_error("boolean");
        return b_;
    } else if constexpr (std::is_arithmetic_v<T>) {
        switch (type_) {
            case value_t::number_integer: return static_cast<T>(i_);
            case value_t::number_unsigned: return static_cast<T>(u_);
            case value_t::number_float: return static_cast<T>(d_);
            case value_t::boolean: return static_cast<T>(b_);
            default: json::detail::type_error("number");
        }
    } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, JsonString>) {
        if (type_ != value_t::string) json::detail::type_error("string");
        return str();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (type_ != value_t::string) json::detail::type_error("string");
        return std::string(str());
    } else if constexpr (std::is_same_v<T, JsonArray>) {
        return get_ref<const JsonArray&>();
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        return get_ref<const JsonObject&>();
    } else {
        static_assert(sizeof(T) == 0, "Json::get: unsupported type");
    }
}

namespace json {

// Equality in which numbers compare equal only in the same representation:
// an integer never equals a double. A non-negative value held as a signed
// integer equals the same value held unsigned (both are "integers").
// Arrays compare element-wise, objects member-wise.
bool strict_equal(const Json& a, const Json& b);

// Compact JSON text: keys in byte order, no spaces, non-ASCII written as is,
// as quoted in messages. Doubles in their shortest round-trip form with a
// ".0" on integral values, exponents past 1e15 and below 1e-4 ("1e+20").
std::string compact(const Json& value);
void compact_to(std::string& out, const Json& value);

// The member `key` of `value` when `value` is an object holding it, else nullptr.
const Json* member(const Json& value, std::string_view key);
Json* member(Json& value, std::string_view key);

// A string member as found by string_member: tests like the pointer it
// replaces (`if (s)`, `s != nullptr`, `*s`, `s->size()`).
class StringMember {
public:
    StringMember() noexcept = default;
    StringMember(JsonString s) noexcept : s_(s), found_(true) {}
    explicit operator bool() const noexcept { return found_; }
    const JsonString& operator*() const noexcept { return s_; }
    const JsonString* operator->() const noexcept { return &s_; }
    friend bool operator==(const StringMember& m, std::nullptr_t) noexcept { return !m.found_; }

private:
    JsonString s_;
    bool found_ = false;
};

// The member `key` as a string when it is one, else an empty StringMember.
StringMember string_member(const Json& value, std::string_view key);

// A non-negative integer as the unsigned representation, a negative one as
// signed: the same normal form the Python conversion produces.
Json integer(long long value);

// Leaves null behind. Memory goes back with the arena, not node by node.
inline void dispose(Json& value) noexcept { value = Json(); }

// Holds a value for a scope (its memory belongs to the arena it was made in).
struct DisposingJson {
    Json value;
    DisposingJson() = default;
    explicit DisposingJson(Json v) : value(std::move(v)) {}
};

// A value kept between calls: deep-copied into an arena of its own, never
// changed afterwards, shared by copies. Reads hand out const references
// that live as long as some copy of this Stored. This is the one door
// through which values leave a call's arena; nothing else may be kept.
class Stored {
public:
    Stored() noexcept = default;
    Stored(std::nullopt_t) noexcept {}
    Stored(const Json& value);
    Stored& operator=(std::nullopt_t) noexcept {
        holder_.reset();
        return *this;
    }

    explicit operator bool() const noexcept { return holder_ != nullptr; }
    bool has_value() const noexcept { return holder_ != nullptr; }
    const Json& operator*() const noexcept { return *root_; }
    const Json* operator->() const noexcept { return root_; }
    const Json& value() const;
    void reset() noexcept {
        holder_.reset();
        root_ = nullptr;
    }

private:
    struct Holder;
    std::shared_ptr<const Holder> holder_;
    const Json* root_ = nullptr;
};

}  // namespace json
}  // namespace kelvara
