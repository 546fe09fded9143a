// The federated merge over JSON values: the checks, the readings of the
// plan, the join keys, and the join of merge_fold.hpp over the unit results.
#include "federation/merge.hpp"

#include "error/core_error.hpp"
#include "federation/merge_fold.hpp"
#include "format/federation.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace kelvara::federation::merge {

namespace fmt = kelvara::format;

namespace {

// A missing or non-string member gives an empty string.
std::string string_or_empty(const Json& obj, std::string_view key) {
    const Json* v = json::member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Edge read_edge(const Json& e, const std::unordered_map<std::string, std::size_t>& unit_of) {
    const Json* rel = json::member(e, fmt::kEdgeRel);
    const Json* card = json::member(e, fmt::kEdgeCardinality);
    // rel and cardinality must both be strings; the other members are optional.
    if (!rel || !rel->is_string() || !card || !card->is_string())
        throw CoreError("非法 join 边：缺少 rel / cardinality");
    Edge edge;
    edge.rel = rel->get<std::string>();
    // Only the exact string "one" makes the edge single; any other cardinality is treated as many.
    edge.one = card->get<std::string>() == "one";
    edge.local = string_or_empty(e, fmt::kEdgeLocal);
    edge.foreign = string_or_empty(e, fmt::kEdgeForeign);
    const std::string key = string_or_empty(e, fmt::kEdgeKey);
    auto it = unit_of.find(key);
    // An edge whose key names no unit is refused instead of being joined against nothing.
    if (it == unit_of.end()) throw CoreError("join 边引用了不存在的取数单元 key: " + key);
    edge.unit = it->second;
    // Non-string path segments are dropped without error.
    if (const Json* path = json::member(e, fmt::kEdgePath); path && path->is_array())
        for (const Json& seg : path->get_ref<const JsonArray&>())
            if (seg.is_string()) edge.path.push_back(seg.get<std::string>());
    if (const Json* strip = json::member(e, fmt::kEdgeStrip); strip && strip->is_array())
        for (const Json& s : strip->get_ref<const JsonArray&>()) {
            if (!s.is_string()) continue;
            const std::string which = s.get<std::string>();
            // Strip entries are compared with the local and foreign member names; other strings
            // and non-strings are ignored, and a repeated entry changes nothing.
            edge.strip_local = edge.strip_local || which == fmt::kEdgeLocal;
            edge.strip_foreign = edge.strip_foreign || which == fmt::kEdgeForeign;
        }
    return edge;
}

// The merge's view of the unit results and the documents it builds. Rows
// go into the documents themselves where the merge allows (a row's last
// use in the last edge that reads its unit), copies elsewhere.
class JsonIo {
public:
    using Doc = Json;
    using Node = Json*;
    using Row = Json*;
    using Val = const Json*;  // null for a missing member
    using Key = std::string;
    using KeyHash = std::hash<std::string>;
    using Name = std::string_view;
    struct Copy {};  // nothing is copied early: rows are taken when attached
    static constexpr bool kMovesRows = true;

    explicit JsonIo(JsonArray& units) : units_(units) {
        // check_unit_rows has already ensured that each unit is an array, so each pointer refers
        // to that unit's row list inside `units`.
        for (Json& u : units) rows_.push_back(&u.get_ref<JsonArray&>());
    }

    Name name(std::string_view s) const { return s; }
    std::size_t rows(std::size_t unit) const { return unit_rows(unit).size(); }
    template <class F>
    void visit(std::size_t unit, F&& f) {
        JsonArray& rows = unit_rows(unit);
        for (std::uint32_t i = 0; i < rows.size(); ++i) f(&rows[i], i);
    }
    Doc roots(const std::vector<Name>&, bool unit_read) {
        // The roots are unit 0's rows. They are copied while an edge still reads unit 0 and moved
        // otherwise, since a move would empty them for that edge.
        return unit_read ? Json(units_[0]) : std::move(units_[0]);
    }

    Val member(const Json* row, Name name) const { return json::member(*row, name); }
    // A missing or non-array value counts as having no elements.
    std::size_t elements(Val v) const { return v && v->is_array() ? v->size() : 0; }
    Val element(Val v, std::size_t i) const { return &v->get_ref<const JsonArray&>()[i]; }
    // A missing member gets the null key, so a missing value and a JSON null join alike.
    Key key(Val v) const { return v ? join_key(*v) : null_join_key(); }

    Copy copy(Row, const std::vector<Name>&) const { return {}; }
    Doc take(std::size_t unit, std::uint32_t row, Copy*, const std::vector<Name>&, bool last) {
        Json& r = unit_rows(unit)[row];
        // Only the row's last use may move it; moving earlier would leave an emptied row for the
        // edges that read it later.
        return last ? std::move(r) : Json(r);
    }

    Doc null() const { return Json(); }
    Doc list(std::size_t n) const {
        Json a = Json::array();
        a.get_ref<JsonArray&>().reserve(n);
        return a;
    }
    // The index is ignored: values are appended, so the list's order is the order of calls.
    void set(Doc& list, std::size_t, Doc&& v) const { list.get_ref<JsonArray&>().push_back(std::move(v)); }
    // insert_or_assign replaces any member already stored under the relation's name.
    void attach(Node obj, Name rel, Doc&& v) const { obj->get_ref<JsonObject&>().insert_or_assign(rel, std::move(v)); }

    Node node(Doc& d) const { return &d; }
    bool is_object(Node n) const { return n->is_object(); }
    bool is_list(Node n) const { return n->is_array(); }
    std::size_t size(Node list) const { return list->size(); }
    Node at(Node list, std::size_t i) const { return &list->get_ref<JsonArray&>()[i]; }
    Node find(Node obj, Name name) const { return json::member(*obj, name); }
    void erase(Node obj, Name name) const { obj->get_ref<JsonObject&>().erase(name); }

private:
    JsonArray& unit_rows(std::size_t unit) const { return *rows_[unit]; }
    JsonArray& units_;
    std::vector<JsonArray*> rows_;  // of each unit
};

}  // namespace

namespace {

template <class I>
std::string integral_key(I value) {
    // One tag character plus at most 20 characters for any 64-bit value, sign included, fits in
    // 24.
    char buf[24];
    buf[0] = 'n';
    // For example, 42 gives "n42" and -7 gives "n-7"; signed and unsigned values share the 'n'
    // tag.
    const char* end = std::to_chars(buf + 1, buf + sizeof buf, value).ptr;
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

// A key made of a tag and the compact text of the value.
std::string text_key(char tag, const Json& value) {
    // The key is the tag followed by the value's compact JSON text.
    std::string key(1, tag);
    json::compact_to(key, value);
    return key;
}

}  // namespace

// The tags keep kinds apart: 'z' null, 't' and 'f' booleans, 'n' numbers, 's' strings, 'j' other
// JSON.
std::string null_join_key() { return "z"; }
std::string bool_join_key(bool value) { return value ? "t" : "f"; }
std::string integer_join_key(std::int64_t value) { return integral_key(value); }
std::string unsigned_join_key(std::uint64_t value) { return integral_key(value); }

std::string float_join_key(double d) {
    // NaN and infinities get the null key, so they join like null.
    if (!std::isfinite(d)) return null_join_key();
    // An integral double shares the integer's key, so 3.0 and 3 both give "n3".
    if (d == std::trunc(d)) {
        // Every integral double in [-2^63, 2^64) is exactly an integer of 64 bits.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return integer_join_key(static_cast<std::int64_t>(d));
        // Integral values in [2^63, 2^64) go through the unsigned form, so 1e19 gives
        // "n10000000000000000000", the same key as the unsigned integer.
        if (d >= 0 && d < 18446744073709551616.0) return unsigned_join_key(static_cast<std::uint64_t>(d));
    }
    // Fractional values, and integral values at or above 2^64, keep their JSON text under the 'n'
    // tag.
    return text_key('n', Json(d));
}

std::string join_key(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return null_join_key();
        case Json::value_t::boolean: return bool_join_key(value.get<bool>());
        case Json::value_t::number_integer: return integer_join_key(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return unsigned_join_key(value.get<std::uint64_t>());
        case Json::value_t::number_float: return float_join_key(value.get<double>());
        case Json::value_t::string: return std::string(1, 's').append(value.str());
        case Json::value_t::object:
            // An object with a string "$oid" gets the key of that string, so {"$oid": "abc"} joins
            // with "abc" (both give "sabc").
            if (const Json* oid = json::member(value, "$oid"); oid && oid->is_string())
                return std::string(1, 's').append(oid->str());
            return text_key('j', value);
        default: return text_key('j', value);  // arrays
    }
}

std::size_t unit_count(const Json& plan) {
    const Json* sources = json::member(plan, fmt::kSources);
    // The plan must list its sources as an array; their count is the unit count.
    if (!sources || !sources->is_array()) throw CoreError("联邦计划缺少 sources");
    return sources->size();
}

void check_result_count(std::size_t results, std::size_t units) {
    // Each unit needs exactly one result, in order.
    if (results != units)
        throw CoreError("联邦结果数与取数单元数不一致: results = " + std::to_string(results) +
                        ", sources = " + std::to_string(units));
}

std::uint64_t row_cap(const Json& plan) {
    if (const Json* m = json::member(plan, fmt::kMaxRowsPerSource); m && m->is_number_integer()) {
        // Unsigned values are taken as they are, and a non-negative signed value is converted. A
        // negative, non-integer or missing value falls back to kMaxRowsStandard.
        if (m->is_number_unsigned()) return m->get<std::uint64_t>();
        if (m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    }
    return fmt::kMaxRowsStandard;
}

void check_unit_rows(std::size_t index, bool is_array, std::size_t rows, std::uint64_t cap) {
    if (!is_array) throw CoreError("第 " + std::to_string(index) + " 个取数单元的结果必须是数组");
    // A unit with exactly `cap` rows is accepted; only more is refused.
    if (rows > cap)
        throw CoreError("第 " + std::to_string(index) + " 个取数单元返回 " + std::to_string(rows) +
                        " 行，超过联邦内存 join 上限 " + std::to_string(cap) + "（拒绝静默全表拉取）");
}

std::vector<Edge> read_edges(const Json& plan) {
    std::unordered_map<std::string, std::size_t> unit_of;
    const auto& units = json::member(plan, fmt::kSources)->get_ref<const JsonArray&>();
    // Units without a string key cannot be named by an edge, and try_emplace keeps the first unit
    // when a key repeats.
    for (std::size_t i = 0; i < units.size(); ++i)
        if (const Json* k = json::member(units[i], fmt::kUnitKey); k && k->is_string())
            unit_of.try_emplace(k->get<std::string>(), i);
    std::vector<Edge> edges;
    // A plan without join or edges has no edges, leaving the roots unjoined.
    if (const Json* join = json::member(plan, fmt::kJoin))
        if (const Json* list = json::member(*join, fmt::kEdges); list && list->is_array())
            for (const Json& e : list->get_ref<const JsonArray&>()) edges.push_back(read_edge(e, unit_of));
    return edges;
}

Json merge_federated(const Json& plan, Json results) {
    const std::size_t n_units = unit_count(plan);
    // A non-array result counts as zero results, so it passes only for a plan with no sources.
    check_result_count(results.is_array() ? results.size() : 0, n_units);
    // Nothing was fetched: there are no root documents.
    if (n_units == 0) return Json::array();
    const std::uint64_t cap = row_cap(plan);
    auto& all = results.get_ref<JsonArray&>();
    // Every unit is checked before any merging starts.
    for (std::size_t i = 0; i < all.size(); ++i) check_unit_rows(i, all[i].is_array(), all[i].size(), cap);
    const std::vector<Edge> edges = read_edges(plan);
    // io holds references into `results`, which lives until run() returns.
    JsonIo io(all);
    return MergeFold<JsonIo>(io, edges).run();
}

}  // namespace kelvara::federation::merge
