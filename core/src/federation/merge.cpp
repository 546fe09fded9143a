// The federated merge: checks, then one hash join per edge.
//
// Edges run in plan order (shorter paths first), so that the rows of an
// enclosing relation are attached before a nested edge looks into them.
// Each related row is counted by the parents it goes to; the last of them
// receives the row itself and only the others copies, so a plain
// one-parent join moves every row once and copies none.
#include "federation/merge.hpp"

#include "error/core_error.hpp"
#include "format/federation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace kelvara::federation::merge {

namespace fmt = kelvara::format;

namespace {

const Json kNull;

std::string string_or_empty(const Json& obj, std::string_view key) {
    const Json* v = json::member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Edge read_edge(const Json& e, const std::unordered_map<std::string, std::size_t>& unit_of) {
    const Json* rel = json::member(e, fmt::kEdgeRel);
    const Json* card = json::member(e, fmt::kEdgeCardinality);
    if (!rel || !rel->is_string() || !card || !card->is_string())
        throw CoreError("非法 join 边：缺少 rel / cardinality");
    Edge edge;
    edge.rel = rel->get<std::string>();
    edge.one = card->get<std::string>() == "one";
    edge.local = string_or_empty(e, fmt::kEdgeLocal);
    edge.foreign = string_or_empty(e, fmt::kEdgeForeign);
    const std::string key = string_or_empty(e, fmt::kEdgeKey);
    auto it = unit_of.find(key);
    if (it == unit_of.end()) throw CoreError("join 边引用了不存在的取数单元 key: " + key);
    edge.unit = it->second;
    if (const Json* path = json::member(e, fmt::kEdgePath); path && path->is_array())
        for (const Json& seg : path->get_ref<const JsonArray&>())
            if (seg.is_string()) edge.path.push_back(seg.get<std::string>());
    if (const Json* strip = json::member(e, fmt::kEdgeStrip); strip && strip->is_array())
        for (const Json& s : strip->get_ref<const JsonArray&>()) {
            if (!s.is_string()) continue;
            const std::string which = s.get<std::string>();
            edge.strip_local = edge.strip_local || which == fmt::kEdgeLocal;
            edge.strip_foreign = edge.strip_foreign || which == fmt::kEdgeForeign;
        }
    return edge;
}

const Json& member_or_null(const Json& row, std::string_view key) {
    const Json* v = json::member(row, key);
    return v ? *v : kNull;
}

// The related rows grouped by the key of their foreign field, each group in
// row order. A foreign field holding an array files the row under each of
// its elements (once per distinct key), as a lookup matches array members.
struct ChildIndex {
    std::unordered_map<std::string, std::uint32_t> group_of;
    std::vector<std::vector<std::uint32_t>> groups;

    void add(const std::string& key, std::uint32_t row) {
        auto [it, fresh] = group_of.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
        if (fresh) groups.emplace_back();
        auto& g = groups[it->second];
        if (g.empty() || g.back() != row) g.push_back(row);
    }
    const std::vector<std::uint32_t>* find(const std::string& key) const {
        auto it = group_of.find(key);
        return it == group_of.end() ? nullptr : &groups[it->second];
    }
};

ChildIndex index_children(const JsonArray& rows, const std::string& foreign) {
    ChildIndex index;
    index.group_of.reserve(rows.size() / 4 + 16);
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        const Json& v = member_or_null(rows[i], foreign);
        if (v.is_array() && !v.empty()) {
            for (const Json& el : v.get_ref<const JsonArray&>()) index.add(join_key(el), i);
        } else {
            index.add(join_key(v), i);
        }
    }
    return index;
}

// The rows matching one parent: a group, or for an array local field the
// rows of all its elements' groups, in row order, each once.
struct Match {
    const std::vector<std::uint32_t>* group = nullptr;
    std::vector<std::uint32_t> merged;
    const std::vector<std::uint32_t>& rows() const {
        static const std::vector<std::uint32_t> none;
        return group ? *group : merged.empty() ? none : merged;
    }
};

Match match_parent(const ChildIndex& index, const Json& local) {
    Match m;
    if (!local.is_array() || local.empty()) {
        m.group = index.find(join_key(local));
        return m;
    }
    for (const Json& el : local.get_ref<const JsonArray&>())
        if (const auto* g = index.find(join_key(el))) m.merged.insert(m.merged.end(), g->begin(), g->end());
    std::sort(m.merged.begin(), m.merged.end());
    m.merged.erase(std::unique(m.merged.begin(), m.merged.end()), m.merged.end());
    return m;
}

void run_edge(JsonArray& root, JsonArray& children, const Edge& edge) {
    const ChildIndex index = index_children(children, edge.foreign);
    std::vector<Json*> parents;
    for (Json* p : collect_at_path(root, edge.path))
        if (p->is_object()) parents.push_back(p);

    std::vector<Match> matches;
    matches.reserve(parents.size());
    std::vector<std::uint32_t> uses(children.size(), 0);
    for (Json* p : parents) {
        matches.push_back(match_parent(index, member_or_null(*p, edge.local)));
        const auto& rows = matches.back().rows();
        if (edge.one) {
            if (!rows.empty()) ++uses[rows.front()];
        } else {
            for (std::uint32_t r : rows) ++uses[r];
        }
    }

    // The last use takes the row itself; earlier ones copy it.
    auto take = [&](std::uint32_t r) -> Json {
        if (--uses[r] > 0) return Json(children[r]);
        return std::move(children[r]);
    };
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const auto& rows = matches[i].rows();
        Json attached;
        if (edge.one) {
            if (!rows.empty()) attached = take(rows.front());
        } else {
            JsonArray list;
            list.reserve(rows.size());
            for (std::uint32_t r : rows) list.push_back(take(r));
            attached = Json(std::move(list));
        }
        parents[i]->get_ref<JsonObject&>().insert_or_assign(edge.rel, std::move(attached));
    }
}

void strip_member(JsonArray& root, const std::vector<std::string>& path, const std::string& field) {
    for (Json* obj : collect_at_path(root, path))
        if (obj->is_object()) obj->get_ref<JsonObject&>().erase(field);
}

}  // namespace

std::string join_key(const Json& value) {
    std::string key;
    switch (value.type()) {
        case Json::value_t::null: return "z";
        case Json::value_t::boolean: return value.get<bool>() ? "t" : "f";
        case Json::value_t::number_integer: return "n" + std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return "n" + std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return float_join_key(value.get<double>());
        case Json::value_t::string: key = "s"; key += value.get<std::string>(); return key;
        case Json::value_t::object:
            if (const Json* oid = json::member(value, "$oid"); oid && oid->is_string()) {
                key = "s";
                key += oid->get<std::string>();
                return key;
            }
            return "j" + json::compact(value);
        default: return "j" + json::compact(value);  // arrays
    }
}

std::vector<Json*> collect_at_path(JsonArray& rows, const std::vector<std::string>& path) {
    std::vector<Json*> current;
    current.reserve(rows.size());
    for (Json& r : rows) current.push_back(&r);
    for (const std::string& seg : path) {
        std::vector<Json*> next;
        for (Json* r : current) {
            if (!r->is_object()) continue;
            auto& obj = r->get_ref<JsonObject&>();
            auto it = obj.find(seg);
            if (it == obj.end()) continue;
            if (it->second.is_array())
                for (Json& el : it->second.get_ref<JsonArray&>()) next.push_back(&el);
            else
                next.push_back(&it->second);
        }
        current = std::move(next);
    }
    return current;
}

std::size_t unit_count(const Json& plan) {
    const Json* sources = json::member(plan, fmt::kSources);
    if (!sources || !sources->is_array()) throw CoreError("联邦计划缺少 sources");
    return sources->size();
}

void check_result_count(std::size_t results, std::size_t units) {
    if (results != units)
        throw CoreError("联邦结果数与取数单元数不一致: results = " + std::to_string(results) +
                        ", sources = " + std::to_string(units));
}

std::uint64_t row_cap(const Json& plan) {
    if (const Json* m = json::member(plan, fmt::kMaxRowsPerSource); m && m->is_number_integer()) {
        if (m->is_number_unsigned()) return m->get<std::uint64_t>();
        if (m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    }
    return fmt::kMaxRowsStandard;
}

void check_unit_rows(std::size_t index, bool is_array, std::size_t rows, std::uint64_t cap) {
    if (!is_array) throw CoreError("第 " + std::to_string(index) + " 个取数单元的结果必须是数组");
    if (rows > cap)
        throw CoreError("第 " + std::to_string(index) + " 个取数单元返回 " + std::to_string(rows) +
                        " 行，超过联邦内存 join 上限 " + std::to_string(cap) + "（拒绝静默全表拉取）");
}

std::vector<Edge> read_edges(const Json& plan) {
    std::unordered_map<std::string, std::size_t> unit_of;
    const auto& units = json::member(plan, fmt::kSources)->get_ref<const JsonArray&>();
    for (std::size_t i = 0; i < units.size(); ++i)
        if (const Json* k = json::member(units[i], fmt::kUnitKey); k && k->is_string())
            unit_of.try_emplace(k->get<std::string>(), i);
    std::vector<Edge> edges;
    if (const Json* join = json::member(plan, fmt::kJoin))
        if (const Json* list = json::member(*join, fmt::kEdges); list && list->is_array())
            for (const Json& e : list->get_ref<const JsonArray&>()) edges.push_back(read_edge(e, unit_of));
    return edges;
}

std::string float_join_key(double d) {
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
        return "n" + std::to_string(static_cast<std::int64_t>(d));
    return "n" + json::compact(Json(d));
}

Json merge_federated(const Json& plan, Json results) {
    const std::size_t n_units = unit_count(plan);
    check_result_count(results.is_array() ? results.size() : 0, n_units);
    // Nothing was fetched: there are no root documents.
    if (n_units == 0) return Json::array();
    const std::uint64_t cap = row_cap(plan);
    auto& all = results.get_ref<JsonArray&>();
    for (std::size_t i = 0; i < all.size(); ++i) check_unit_rows(i, all[i].is_array(), all[i].size(), cap);
    const std::vector<Edge> edges = read_edges(plan);

    std::vector<int> joins_of(all.size(), 0);
    for (const Edge& edge : edges) ++joins_of[edge.unit];
    auto& root = all[0].get_ref<JsonArray&>();
    for (const Edge& edge : edges) {
        // Rows are moved into their parents; a unit that is joined more than
        // once, or the root unit joined to itself (only hand-made plans do
        // either), is joined from a copy.
        if (edge.unit == 0 || joins_of[edge.unit] > 1) {
            Json rows = all[edge.unit];
            run_edge(root, rows.get_ref<JsonArray&>(), edge);
        } else {
            run_edge(root, all[edge.unit].get_ref<JsonArray&>(), edge);
        }
    }
    // Join fields fetched only for the join leave once every edge has run.
    for (const Edge& edge : edges) {
        if (edge.strip_local) strip_member(root, edge.path, edge.local);
        if (edge.strip_foreign) {
            std::vector<std::string> below = edge.path;
            below.push_back(edge.rel);
            strip_member(root, below, edge.foreign);
        }
    }
    return std::move(all[0]);
}

}  // namespace kelvara::federation::merge
