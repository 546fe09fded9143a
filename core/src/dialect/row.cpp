// Row restoration.
//
// Rows are grouped by the root id, then each group is folded into one
// document: plain columns from the group's first row, joined relations from
// the rows that carry them, grouped again by the child's id at each depth.
// A parent object on a sub-path is made only when something is written into
// it or the document has that field, so a projected "address.city" of a
// document without "address" gives no "address" key.
#include "dialect/row.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace kelvara::dialect::row {

namespace {

using Indices = std::vector<std::size_t>;

struct Fold {
    const RowShape& shape;
    const RowReader& rows;
};

bool listed(const std::optional<std::string>& present, std::string_view name) {
    if (!present) return false;
    const std::string& p = *present;
    // ",name," anywhere in the marker.
    std::size_t pos = 0;
    while ((pos = p.find(name, pos)) != std::string::npos) {
        if (pos > 0 && p[pos - 1] == ',' && pos + name.size() < p.size() && p[pos + name.size()] == ',') return true;
        ++pos;
    }
    return false;
}

void decode_bool(Json& v) {
    double x = 0;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        const char* end = s.data() + s.size();
        auto [ptr, ec] = std::from_chars(s.data(), end, x);
        if (ec != std::errc() || ptr != end || s.empty()) return;
    } else if (v.is_number()) {
        x = v.get<double>();
    } else {
        return;
    }
    if (x == 1) v = true;
    else if (x == 0) v = false;
}

bool leaf_written(const Json& v, std::string_view leaf, const std::optional<std::string>& present, bool always) {
    return always || !v.is_null() || listed(present, leaf);
}

void merge_path(JsonObject& obj, const std::vector<std::string>& path, std::size_t from, Json v,
                const std::optional<std::string>& present, bool always, bool top) {
    const std::string& seg = path[from];
    if (from + 1 == path.size()) {
        if (leaf_written(v, seg, present, always)) obj[seg] = std::move(v);
        return;
    }
    auto it = obj.find(seg);
    if (it == obj.end()) {
        if (!leaf_written(v, path.back(), present, always) && !(top && listed(present, seg))) return;
        it = obj.emplace(seg, Json::object()).first;
    }
    if (!it->second.is_object()) return;
    merge_path(it->second.get_ref<JsonObject&>(), path, from + 1, std::move(v), present, always, false);
}

Json parse_json_text(const std::string& text) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return Json(text);
    return parsed;
}

Json build_object(const Fold& f, const Indices& cols, const Indices& group, std::size_t d,
                  const std::optional<std::string>& present) {
    Json doc = Json::object();
    JsonObject& obj = doc.get_ref<JsonObject&>();
    const std::size_t first = group.front();
    const bool first_is_object = f.rows.is_object(first);
    for (std::size_t ci : cols) {
        const RowCol& c = f.shape.columns[ci];
        if (c.path.size() <= d) continue;
        if (!(c.path.size() == d + 1 || !c.is_array)) continue;
        Json v = first_is_object ? f.rows.value(first, ci) : Json();
        // JSON text "null" is a stored null, written like any value; SQL
        // NULL is left to the present marker.
        bool stored = c.always;
        if (c.json && v.is_string()) {
            v = parse_json_text(v.get_ref<const std::string&>());
            stored = stored || v.is_null();
        }
        if (c.bool_) decode_bool(v);
        merge_path(obj, c.path, d, std::move(v), present, stored, d == 0);
    }

    std::vector<std::string> names;
    for (std::size_t ci : cols) {
        const RowCol& c = f.shape.columns[ci];
        if (!c.is_array || c.path.size() <= d + 1) continue;
        if (std::find(names.begin(), names.end(), c.path[d]) == names.end()) names.push_back(c.path[d]);
    }
    for (const std::string& name : names) {
        Indices rel;
        for (std::size_t ci : cols) {
            const RowCol& c = f.shape.columns[ci];
            if (c.is_array && c.path.size() > d + 1 && c.path[d] == name) rel.push_back(ci);
        }
        const RowCol& head = f.shape.columns[rel.front()];
        const bool one = head.ones.size() > d ? head.ones[d] : head.one;
        std::optional<std::size_t> child_id;
        for (std::size_t ci : rel) {
            const RowCol& c = f.shape.columns[ci];
            if (c.path.size() == d + 2 && c.path[d + 1] == "_id") {
                child_id = ci;
                break;
            }
        }
        std::vector<Indices> children;
        std::unordered_map<std::string, std::size_t> by_key;
        for (std::size_t r : group) {
            if (!f.rows.is_object(r)) continue;
            bool carries = false;
            for (std::size_t ci : rel)
                if (!f.rows.is_null(r, ci)) {
                    carries = true;
                    break;
                }
            if (!carries) continue;
            std::string key;
            if (child_id && !f.rows.is_null(r, *child_id)) key = f.rows.key_text(r, *child_id);
            else key = std::string(1, '\0') + std::to_string(by_key.size());
            auto [it, inserted] = by_key.emplace(std::move(key), children.size());
            if (inserted) children.emplace_back();
            children[it->second].push_back(r);
        }
        Json entry;
        if (one) {
            if (!children.empty()) entry = build_object(f, rel, children.front(), d + 1, std::nullopt);
        } else {
            entry = Json::array();
            for (const Indices& child : children) entry.push_back(build_object(f, rel, child, d + 1, std::nullopt));
        }
        obj[name] = std::move(entry);
    }
    return doc;
}

class JsonRows final : public RowReader {
public:
    JsonRows(const JsonArray& rows, const std::vector<std::string>& aliases) : rows_(rows), aliases_(aliases) {}
    std::size_t size() const override { return rows_.size(); }
    bool is_object(std::size_t i) const override { return rows_[i].is_object(); }
    bool has(std::size_t i, std::size_t col) const override { return find(i, col) != nullptr; }
    Json value(std::size_t i, std::size_t col) const override {
        const Json* v = find(i, col);
        return v ? *v : Json();
    }
    std::optional<std::string> string_value(std::size_t i, std::size_t col) const override {
        const Json* v = find(i, col);
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return v->get_ref<const std::string&>();
    }
    bool is_null(std::size_t i, std::size_t col) const override {
        const Json* v = find(i, col);
        return v == nullptr || v->is_null();
    }

private:
    const Json* find(std::size_t i, std::size_t col) const { return json::member(rows_[i], aliases_[col]); }
    const JsonArray& rows_;
    const std::vector<std::string>& aliases_;
};

}  // namespace

std::vector<std::string> reader_aliases(const RowShape& shape) {
    std::vector<std::string> out;
    out.reserve(shape.columns.size() + 1);
    for (const auto& c : shape.columns) out.push_back(c.alias);
    if (shape.present) out.push_back(*shape.present);
    return out;
}

JsonArray restore_rows(const RowShape& shape, const RowReader& rows) {
    const Fold f{shape, rows};
    std::optional<std::size_t> id_col;
    for (std::size_t ci = 0; ci < shape.columns.size(); ++ci) {
        const RowCol& c = shape.columns[ci];
        if (!c.is_array && c.path.size() == 1 && c.path[0] == "_id") {
            id_col = ci;
            break;
        }
    }
    std::vector<Indices> groups;
    std::unordered_map<std::string, std::size_t> by_id;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!id_col || !rows.is_object(r) || !rows.has(r, *id_col)) {
            groups.push_back({r});
            continue;
        }
        auto [it, inserted] = by_id.emplace(rows.key_text(r, *id_col), groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(r);
    }
    Indices all(shape.columns.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const std::size_t present_col = shape.columns.size();
    JsonArray out;
    out.reserve(groups.size());
    for (const Indices& g : groups) {
        std::optional<std::string> present;
        if (shape.present && rows.is_object(g.front())) present = rows.string_value(g.front(), present_col);
        out.push_back(build_object(f, all, g, 0, present));
    }
    return out;
}

Json restore_rows_json(const Json& shape_value, const Json& rows) {
    const RowShape shape = RowShape::from_value(shape_value);
    if (!rows.is_array()) return Json::array();
    const std::vector<std::string> aliases = reader_aliases(shape);
    return Json(restore_rows(shape, JsonRows(rows.get_ref<const JsonArray&>(), aliases)));
}

}  // namespace kelvara::dialect::row
