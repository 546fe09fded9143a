// Containers, copies, equality and the compact writer of the JSON value model.
//
// Containers grow by doubling inside their own arena (in place when they are
// the arena's latest allocation). Members are kept sorted by every mutation,
// so lookups are a binary search and the writer never sorts.
#include "json/json.hpp"

#include "error/core_error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvara {

using json::Arena;
using json::detail::ArrayRep;
using json::detail::ObjectRep;
using json::detail::new_object_rep;

namespace json::detail {

// Allocates the header and room for `capacity` members in one arena block, with the members right
// after the header. The rep remembers its arena, so later growth stays in that arena even when
// another arena is on top of the thread's stack. It starts with no given order.
ObjectRep* new_object_rep(Arena& arena, std::size_t capacity) {
    auto* rep = static_cast<ObjectRep*>(arena.allocate(sizeof(ObjectRep) + capacity * sizeof(JsonMember)));
    rep->arena = &arena;
    rep->size = 0;
    rep->capacity = static_cast<std::uint32_t>(capacity);
    rep->given = nullptr;
    rep->write_given = false;
    return rep;
}

// Throws a CoreError naming the JSON type that was expected.
void type_error(const char* what) { throw CoreError(std::string("内部错误：JSON 值不是 ") + what); }

// Copies `s` into `arena` and returns a view of the copy. An empty string takes no allocation and
// views a literal instead. Lengths above UINT32_MAX are refused, because a string Json keeps its
// length in 32 bits.
std::string_view copy_string(Arena& arena, std::string_view s) {
    if (s.empty()) return {"", 0};
    if (s.size() > UINT32_MAX) throw CoreError("内部错误：JSON 字符串过长");
    auto* p = static_cast<char*>(arena.allocate(s.size()));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
}

}  // namespace json::detail

namespace {

// Json and JsonMember are trivially relocatable (a tag and a pointer or
// scalar): containers move them with memmove.
void relocate(void* dst, const void* src, std::size_t bytes) noexcept { std::memmove(dst, src, bytes); }

// Allocates the header and room for `capacity` items in one block of `arena`, like new_object_rep.
ArrayRep* new_array_rep(Arena& arena, std::size_t capacity) {
    auto* rep = static_cast<ArrayRep*>(arena.allocate(sizeof(ArrayRep) + capacity * sizeof(Json)));
    rep->arena = &arena;
    rep->size = 0;
    rep->capacity = static_cast<std::uint32_t>(capacity);
    return rep;
}

// Plain byte order of std::string_view, so "Z" sorts before "a" and multi-byte UTF-8 keys sort
// after ASCII ones. Every binary search and every sorted-order check on object keys uses this one
// order.
int compare_keys(std::string_view a, std::string_view b) noexcept { return a.compare(b); }

}  // namespace

// ---- JsonArray --------------------------------------------------------------

JsonArray::JsonArray(const JsonArray& other) {
    // Copying an empty array allocates nothing, so the copy's rep_ stays null. Otherwise the items
    // are copied deeply into the current arena, not into the source's.
    const std::size_t n = other.size();
    if (n == 0) return;
    rep_ = new_array_rep(json::current_arena(), n);
    for (const Json& e : other) new (rep_->items() + rep_->size++) Json(e);
}

JsonArray::JsonArray(std::initializer_list<json::detail::JsonInit> items) {
    if (items.size() == 0) return;
    rep_ = new_array_rep(json::current_arena(), items.size());
    for (const json::detail::JsonInit& e : items) new (rep_->items() + rep_->size++) Json(std::move(e.value));
}

// The copy is built as a temporary in the current arena and then moved in. Self-assignment is
// skipped.
JsonArray& JsonArray::operator=(const JsonArray& other) {
    if (this != &other) *this = JsonArray(other);
    return *this;
}

Json& JsonArray::at(std::size_t i) {
    // Out-of-range indexes throw a CoreError rather than reading past `size()`.
    if (i >= size()) throw CoreError("内部错误：JSON 数组下标越界");
    return begin()[i];
}

const Json& JsonArray::at(std::size_t i) const {
    if (i >= size()) throw CoreError("内部错误：JSON 数组下标越界");
    return begin()[i];
}

// Capacity at least doubles and is capped at UINT32_MAX, the width of the stored size. A first
// growth takes at least 4 slots. When the rep is the arena's latest allocation it grows in place.
// Otherwise the items are moved with memmove into a new rep in the same arena. The old block stays
// allocated until the arena is released.
void JsonArray::grow(std::size_t min_capacity) {
    if (min_capacity > UINT32_MAX) throw CoreError("内部错误：JSON 数组过大");
    if (!rep_) {
        rep_ = new_array_rep(json::current_arena(), std::max<std::size_t>(min_capacity, 4));
        return;
    }
    if (min_capacity <= rep_->capacity) return;
    std::size_t capacity = std::max<std::size_t>(min_capacity, std::size_t{rep_->capacity} * 2);
    capacity = std::min<std::size_t>(capacity, UINT32_MAX);
    Arena& arena = *rep_->arena;
    if (arena.try_extend(rep_, sizeof(ArrayRep) + rep_->capacity * sizeof(Json),
                         sizeof(ArrayRep) + capacity * sizeof(Json))) {
        rep_->capacity = static_cast<std::uint32_t>(capacity);
        return;
    }
    ArrayRep* rep = new_array_rep(arena, capacity);
    relocate(rep->items(), rep_->items(), rep_->size * sizeof(Json));
    rep->size = rep_->size;
    rep_ = rep;
}

void JsonArray::reserve(std::size_t n) {
    // Only grows: asking for less than the current capacity, or for zero, does nothing.
    if (n > 0 && (!rep_ || n > rep_->capacity)) grow(n);
}

void JsonArray::pop_back() noexcept {
    // Does nothing on an empty array. The element is only dropped from the count, and its memory
    // goes with the arena.
    if (rep_ && rep_->size) --rep_->size;
}

// Shifts the tail down over the range `[first, last)` and returns a pointer to the first item
// after the erased ones. An empty range changes nothing.
Json* JsonArray::erase(const Json* first, const Json* last) noexcept {
    Json* b = begin();
    const std::size_t from = static_cast<std::size_t>(first - b);
    const std::size_t to = static_cast<std::size_t>(last - b);
    if (from == to) return b + from;
    relocate(b + from, b + to, (rep_->size - to) * sizeof(Json));
    rep_->size -= static_cast<std::uint32_t>(to - from);
    return b + from;
}

Json* JsonArray::insert(const Json* pos, Json&& value) {
    // The offset is taken before growing, because growing may move the items and leave `pos`
    // dangling.
    const std::size_t at = static_cast<std::size_t>(pos - begin());
    if (!rep_ || rep_->size == rep_->capacity) grow(size() + 1);
    Json* b = rep_->items();
    relocate(b + at + 1, b + at, (rep_->size - at) * sizeof(Json));
    new (b + at) Json(std::move(value));
    ++rep_->size;
    return b + at;
}

void JsonArray::clear() noexcept {
    if (rep_) rep_->size = 0;
}

// Only shrinks: an `n` at or above the size leaves the array as it is.
void JsonArray::truncate(std::size_t n) noexcept {
    if (rep_ && n < rep_->size) rep_->size = static_cast<std::uint32_t>(n);
}

// ---- JsonObject -------------------------------------------------------------

JsonObject::JsonObject(const JsonObject& other) {
    const std::size_t n = other.size();
    if (n == 0) return;
    Arena& arena = json::current_arena();
    // The member array gets exactly the source's size; later inserts grow it by doubling.
    rep_ = new_object_rep(arena, n);
    // Keys are immutable: an object copied within its own arena shares them.
    const bool share_keys = other.rep_->arena == &arena;
    JsonMember* out = rep_->members();
    for (const JsonMember& m : other) {
        // Values are copied deeply into the current arena. Keys are copied only when the source
        // lives in another arena, since that arena may be released before this copy is.
        new (out) JsonMember{share_keys ? std::string_view(m.first) : json::detail::copy_string(arena, m.first), Json(m.second)};
        ++out;
        ++rep_->size;
    }
    // The given order is copied index for index. This holds because the copy keeps the same sorted
    // member positions.
    if (other.rep_->given) {
        auto* given = static_cast<std::uint32_t*>(arena.allocate(n * sizeof(std::uint32_t)));
        std::memcpy(given, other.rep_->given, n * sizeof(std::uint32_t));
        rep_->given = given;
        rep_->write_given = other.rep_->write_given;
    }
}

// Records the order in which the keys were given, as indices into the sorted members. Example: for
// keys given as "b", "a", the members are sorted a, b, so the indices are 1, 0. The keys must be
// exactly the object's own, and every key must be found, or this fails with an internal error. An
// empty object with no keys is accepted as it is.
void JsonObject::set_given_order(std::span<const std::string_view> keys) {
    if (keys.empty() && size() == 0) return;
    if (!rep_ || keys.size() != size()) internal_error("set_given_order: the keys are not the object's");
    auto* given = static_cast<std::uint32_t*>(rep_->arena->allocate(keys.size() * sizeof(std::uint32_t)));
    const JsonMember* first = begin();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const JsonMember* m = find(keys[i]);
        if (!m) internal_error("set_given_order: a key is not the object's");
        given[i] = static_cast<std::uint32_t>(m - first);
    }
    rep_->given = given;
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
    if (this != &other) *this = JsonObject(other);
    return *this;
}

// Binary search for the first member whose key is not less than `key`. This index is both where a
// found key sits and where a new key must be inserted to keep the order. For keys a, c, e and
// `key` "d", it returns 2.
std::size_t JsonObject::lower_index(std::string_view key) const noexcept {
    std::size_t lo = 0, hi = size();
    const JsonMember* m = begin();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (compare_keys(m[mid].first, key) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

JsonMember* JsonObject::find(std::string_view key) noexcept {
    const std::size_t i = lower_index(key);
    JsonMember* m = begin();
    // Returns end() when the key is absent.
    return i < size() && m[i].first == key ? m + i : end();
}

const JsonMember* JsonObject::find(std::string_view key) const noexcept {
    const std::size_t i = lower_index(key);
    const JsonMember* m = begin();
    return i < size() && m[i].first == key ? m + i : end();
}

Json& JsonObject::at(std::string_view key) {
    JsonMember* m = find(key);
    // A missing key throws a CoreError that names the key.
    if (m == end()) throw CoreError("内部错误：JSON 对象缺少成员 " + std::string(key));
    return m->second;
}

const Json& JsonObject::at(std::string_view key) const {
    const JsonMember* m = find(key);
    if (m == end()) throw CoreError("内部错误：JSON 对象缺少成员 " + std::string(key));
    return m->second;
}

// Grows the member array the same way JsonArray::grow grows its items.
void JsonObject::grow(std::size_t min_capacity) {
    if (min_capacity > UINT32_MAX) throw CoreError("内部错误：JSON 对象过大");
    if (!rep_) {
        rep_ = new_object_rep(json::current_arena(), std::max<std::size_t>(min_capacity, 4));
        return;
    }
    if (min_capacity <= rep_->capacity) return;
    std::size_t capacity = std::max<std::size_t>(min_capacity, std::size_t{rep_->capacity} * 2);
    capacity = std::min<std::size_t>(capacity, UINT32_MAX);
    Arena& arena = *rep_->arena;
    if (arena.try_extend(rep_, sizeof(ObjectRep) + rep_->capacity * sizeof(JsonMember),
                         sizeof(ObjectRep) + capacity * sizeof(JsonMember))) {
        rep_->capacity = static_cast<std::uint32_t>(capacity);
        return;
    }
    ObjectRep* rep = new_object_rep(arena, capacity);
    relocate(rep->members(), rep_->members(), rep_->size * sizeof(JsonMember));
    rep->size = rep_->size;
    rep_ = rep;
}

// Callers must pass the index lower_index gave for `key`, or the sorted order breaks. The key is
// copied into the object's own arena.
JsonMember* JsonObject::insert_at(std::size_t pos, std::string_view key, Json&& value) {
    if (!rep_ || rep_->size == rep_->capacity) grow(size() + 1);
    JsonMember* m = rep_->members();
    relocate(m + pos + 1, m + pos, (rep_->size - pos) * sizeof(JsonMember));
    new (m + pos) JsonMember{json::detail::copy_string(*rep_->arena, key), std::move(value)};
    ++rep_->size;
    // Any insert drops the given order, because the recorded indices would no longer point at the
    // right members.
    rep_->given = nullptr;
    return m + pos;
}

// A missing key is inserted with a null value, so writing through the result adds the member.
Json& JsonObject::operator[](std::string_view key) {
    const std::size_t i = lower_index(key);
    if (i < size() && begin()[i].first == key) return begin()[i].second;
    return insert_at(i, key, Json())->second;
}

// An existing key keeps its value, and the returned flag is false.
std::pair<JsonMember*, bool> JsonObject::emplace(std::string_view key, Json value) {
    const std::size_t i = lower_index(key);
    if (i < size() && begin()[i].first == key) return {begin() + i, false};
    return {insert_at(i, key, std::move(value)), true};
}

JsonMember* JsonObject::emplace_hint(const JsonMember* hint, std::string_view key, Json value) {
    // A right hint (appending in order is the common case) needs no search.
    const JsonMember* b = begin();
    const JsonMember* e = end();
    // The hint is used only if it is the exact sorted position: the key before it is smaller and
    // the key at it is larger. Otherwise, including when the key is already present, it falls back
    // to a full emplace.
    if ((hint == b || compare_keys(hint[-1].first, key) < 0) && (hint == e || compare_keys(key, hint->first) < 0))
        return insert_at(static_cast<std::size_t>(hint - b), key, std::move(value));
    return emplace(key, std::move(value)).first;
}

std::pair<JsonMember*, bool> JsonObject::insert_or_assign(std::string_view key, Json value) {
    const std::size_t i = lower_index(key);
    if (i < size() && begin()[i].first == key) {
        // Only the value is replaced; the stored key string stays as it was.
        begin()[i].second = std::move(value);
        return {begin() + i, false};
    }
    return {insert_at(i, key, std::move(value)), true};
}

// Moves each member of `other` whose key this object lacks into this object, and removes it from
// `other`. Members whose key is already here stay in `other`, and this object's values win.
void JsonObject::merge(JsonObject& other) {
    other.erase_if([&](JsonMember& m) {
        const std::size_t i = lower_index(m.first);
        if (i < size() && begin()[i].first == m.first) return false;
        insert_at(i, m.first, std::move(m.second));
        return true;
    });
}

// Returns the number of members removed, 0 or 1.
std::size_t JsonObject::erase(std::string_view key) noexcept {
    const JsonMember* m = find(key);
    if (m == end()) return 0;
    erase(m);
    return 1;
}

JsonMember* JsonObject::erase(const JsonMember* pos) noexcept {
    JsonMember* b = begin();
    const std::size_t at = static_cast<std::size_t>(pos - b);
    // `pos` must point at a member: nothing checks it against end().
    relocate(b + at, b + at + 1, (rep_->size - at - 1) * sizeof(JsonMember));
    --rep_->size;
    // Erasing shifts later members down, so the given order is dropped as on insert.
    rep_->given = nullptr;
    return b + at;
}

void JsonObject::clear() noexcept {
    if (rep_) {
        rep_->size = 0;
        rep_->given = nullptr;
    }
}

// ---- Json -------------------------------------------------------------------

Json::Json(value_t t) : type_(t), len_(0), u_(0) {
    // A string made from the type alone points at a literal empty string, so str() has valid data.
    if (t == value_t::string) s_ = "";
}

Json::Json(std::string_view s) : type_(value_t::string), len_(0), u_(0) {
    // The text is copied into the current arena, so the Json never points into the caller's
    // buffer.
    const std::string_view copy = json::detail::copy_string(json::current_arena(), s);
    s_ = copy.data();
    len_ = static_cast<std::uint32_t>(copy.size());
}

Json::Json(const Json& other) : type_(other.type_), len_(other.len_), u_(other.u_) {
    // Strings and containers are copied deeply into the current arena. Other types are already
    // complete after the member copies above.
    switch (type_) {
        case value_t::string: {
            const std::string_view copy = json::detail::copy_string(json::current_arena(), other.str());
            s_ = copy.data();
            break;
        }
        case value_t::array: new (&arr_) JsonArray(other.arr_); break;
        case value_t::object: new (&obj_) JsonObject(other.obj_); break;
        default: break;
    }
}

Json& Json::operator=(const Json& other) {
    if (this != &other) *this = Json(other);
    return *this;
}

Json::Json(std::initializer_list<std::pair<std::string_view, json::detail::JsonInit>> members) : Json(JsonObject()) {
    // Later duplicate keys overwrite earlier ones: {{"a", 1}, {"a", 2}} gives {"a":2}.
    for (const auto& [key, init] : members) obj_.insert_or_assign(key, std::move(init.value));
}

json::detail::JsonInit::JsonInit(std::initializer_list<std::pair<std::string_view, JsonInit>> members)
    : value(members) {}

Json Json::object(std::initializer_list<std::pair<std::string_view, json::detail::JsonInit>> members) {
    return Json(members);
}

Json Json::array(std::initializer_list<json::detail::JsonInit> items) { return Json(JsonArray(items)); }

// Null counts as empty and any scalar counts as one element.
std::size_t Json::size() const noexcept {
    switch (type_) {
        case value_t::null: return 0;
        case value_t::array: return arr_.size();
        case value_t::object: return obj_.size();
        default: return 1;
    }
}

Json& Json::operator[](std::string_view key) {
    // Writing a key into null first turns it into an empty object. The const overload instead
    // throws when the key is missing.
    if (is_null()) *this = Json::object();
    return get_ref<JsonObject&>()[key];
}

const Json& Json::operator[](std::string_view key) const { return get_ref<const JsonObject&>().at(key); }

Json& Json::operator[](std::size_t i) { return get_ref<JsonArray&>().at(i); }

const Json& Json::operator[](std::size_t i) const { return get_ref<const JsonArray&>().at(i); }

Json& Json::at(std::string_view key) { return get_ref<JsonObject&>().at(key); }

const Json& Json::at(std::string_view key) const { return get_ref<const JsonObject&>().at(key); }

// Returns false for any value that is not an object, rather than throwing.
bool Json::contains(std::string_view key) const noexcept { return is_object() && obj_.contains(key); }

void Json::push_back(Json&& value) {
    // Pushing onto null first turns it into an empty array.
    if (is_null()) *this = Json::array();
    get_ref<JsonArray&>().push_back(std::move(value));
}

void Json::push_back(const Json& value) { push_back(Json(value)); }

Json* Json::begin() {
    // A null value iterates as an empty range, so a range-for over null runs zero times. Any other
    // non-array type throws from get_ref.
    if (is_null()) return nullptr;
    return get_ref<JsonArray&>().begin();
}
Json* Json::end() {
    if (is_null()) return nullptr;
    return get_ref<JsonArray&>().end();
}
const Json* Json::begin() const {
    if (is_null()) return nullptr;
    return get_ref<const JsonArray&>().begin();
}
const Json* Json::end() const {
    if (is_null()) return nullptr;
    return get_ref<const JsonArray&>().end();
}

// Writes compact JSON with no whitespace, members in key order.
std::string Json::dump() const { return json::compact(*this); }

bool operator==(const Json& a, const Json& b) {
    using T = Json::value_t;
    // Mixed numbers compare by value: if either side is a float, both are compared as doubles, so
    // 1 == 1.0 holds. Two integers compare exactly, whatever their signedness.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        return json::strict_equal(a, b);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::null: return true;
        case T::boolean: return a.get<bool>() == b.get<bool>();
        case T::string: return a.str() == b.str();
        case T::array: {
            const auto& x = a.get_ref<const JsonArray&>();
            const auto& y = b.get_ref<const JsonArray&>();
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
        case T::object: {
            const auto& x = a.get_ref<const JsonObject&>();
            const auto& y = b.get_ref<const JsonObject&>();
            // Members are kept sorted, so two equal objects line up member by member and no lookup
            // is needed.
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const JsonMember& l, const JsonMember& r) {
                return l.first == r.first && l.second == r.second;
            });
        }
        default: return false;
    }
}

namespace json {

namespace {

// An unsigned and a signed integer are equal only if the signed one is non-negative and matches.
// For example, -1 never equals 18446744073709551615.
bool integers_equal(const Json& a, const Json& b) {
    const bool a_unsigned = a.is_number_unsigned();
    const bool b_unsigned = b.is_number_unsigned();
    if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& u = a_unsigned ? a : b;
    const Json& s = a_unsigned ? b : a;
    const std::int64_t sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

// Shortest round-trip digits of a finite double, laid out as the writer
// prints numbers: fixed notation for decimal exponents in (-4, 15] with ".0"
// on integral values, otherwise d.ddde+XX with at least two exponent digits.
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[40];
    // Scientific output of to_chars gives the shortest digits that round-trip, with one digit
    // before the point. The code below strips the point and reads the exponent to place those
    // digits again.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;  // position of the decimal point after the first digit
    // Integral values within 15 digits: 1e+02 gives digits "1", n=3, so the output is "100.0".
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        int x = n - 1;
        out += x < 0 ? '-' : '+';
        if (x < 0) x = -x;
        if (x < 10) out += '0';
        out += std::to_string(x);
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes 0xC0, 0xC1 and anything above 0xF4 are rejected, because they can only start
    // overlong or out-of-range sequences.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size()) return 0;
    for (std::size_t j = 1; j < n; ++j) {
        const auto cc = static_cast<unsigned char>(s[i + j]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong 3- and 4-byte forms and code points above U+10FFFF are rejected. For example, E0 80
    // 80 decodes to 0 and is refused.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // UTF-16 surrogate code points are not valid in UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(s, i);
        // Each invalid byte becomes its own U+FFFD, and decoding goes on with the next byte, so
        // the output is always valid UTF-8.
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for bytes that are not UTF-8
            ++i;
            continue;
        }
        out.append(s, i, n);
        i += n;
    }
    out += '"';
}

}  // namespace

// Stricter than operator==: an integer equals only another integer, so 1 and 1.0 differ. Nested
// values are compared with the same rule all the way down.
bool strict_equal(const Json& a, const Json& b) {
    if (a.is_number_integer() || b.is_number_integer())
        return a.is_number_integer() && b.is_number_integer() && integers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::array: {
            const auto& x = a.get_ref<const JsonArray&>();
            const auto& y = b.get_ref<const JsonArray&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!strict_equal(x[i], y[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            const auto& x = a.get_ref<const JsonObject&>();
            const auto& y = b.get_ref<const JsonObject&>();
            if (x.size() != y.size()) return false;
            // Sizes match and members are sorted, so walking both objects in step compares them
            // key by key.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !strict_equal(i->second, j->second)) return false;
            return true;
        }
        // Same-typed scalars that are not integers fall back to operator==.
        default: return a == b;
    }
}

void compact_to(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned integers each print in their own full range.
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: write_double(out, value.get<double>()); return;
        case Json::value_t::string: write_string(out, value.str()); return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& e : value.get_ref<const JsonArray&>()) {
                if (!first) out += ',';
                first = false;
                compact_to(out, e);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const JsonMember& m : value.get_ref<const JsonObject&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, m.first);
                out += ':';
                compact_to(out, m.second);
            }
            out += '}';
            return;
        }
    }
}

std::string compact(const Json& value) {
    std::string out;
    compact_to(out, value);
    return out;
}

// Returns null for a value that is not an object and for a missing key, so callers can probe
// without type checks.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto& obj = value.get_ref<const JsonObject&>();
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

Json* member(Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto& obj = value.get_ref<JsonObject&>();
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

StringMember string_member(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    // A member that is missing or is not a string gives an empty StringMember.
    if (m && m->is_string()) return StringMember(m->str());
    return {};
}

Json integer(long long value) {
    // Non-negative values are stored unsigned, so 5 becomes number_unsigned. Equality still
    // matches it against a signed 5.
    if (value >= 0) return Json(static_cast<std::uint64_t>(value));
    return Json(static_cast<std::int64_t>(value));
}

struct Stored::Holder {
    Arena arena;
    Json root;
};

// The value is deep-copied into the holder's own arena through ArenaRedirect, so it outlives the
// call arena it came from. The holder is kept alive by a shared_ptr.
Stored::Stored(const Json& value) {
    auto holder = std::make_shared<Holder>();
    {
        ArenaRedirect into(holder->arena);
        holder->root = Json(value);
    }
    root_ = &holder->root;
    holder_ = std::move(holder);
}

const Json& Stored::value() const {
    // A Stored with no holder has no value and throws a CoreError.
    if (!holder_) throw CoreError("内部错误：空的存储值");
    return *root_;
}

}  // namespace json
}  // namespace kelvara
