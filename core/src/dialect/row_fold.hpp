// The fold of restore_rows, written once over the values it reads and builds.
//
// The algorithm is a template over an Io policy so that a host binding can
// fold its own row objects into its own documents: values that pass through
// unchanged are never converted twice, which is most of the cost of a fold.
// row.cpp instantiates it over JSON values; the Python binding over Python
// objects. The policy supplies:
//
//   using Obj = ...;  owned output value       using Ref = ...;  borrowed container
//   using Cell = ...; borrowed row value, or a null Cell when the key is missing
//   std::size_t size(); bool is_object(row); Cell cell(row, col)
//   bool cell_null(Cell); bool cell_string(Cell, std::string_view&)
//   KeyRef cell_key(Cell, KeyArena&)   the grouping key, valid for the whole fold
//   Obj load(Cell, bool json, bool& stored_null)   a copy; JSON text parsed when `json`
//   void decode_bool(Obj&)
//   Obj object(); Obj array(); Obj null(); bool is_null(const Obj&); Ref ref(Obj&)
//   void put(Ref obj, std::size_t key, Obj v)  (replacing); void push(Ref arr, Obj v)
//   int member(Ref obj, std::size_t key, Ref& out)  0 missing, 1 object (out set), 2 other
//   Ref put_object(Ref obj, std::size_t key)   a new empty object under the key
//
// Keys are numbered: every distinct path segment of the shape gets an index
// into `keys()`, so that a policy can make each key once.
#pragma once

#include "dialect/ir.hpp"
#include "format/command.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvara::dialect::row {

// A grouping key: the bytes of a value and whether they are a string's own
// text, so that a string and another value never share a key. The bytes are
// borrowed from the rows, or from a KeyArena for values written out as JSON.
struct KeyRef {
    bool text = false;
    std::string_view bytes;
    bool operator==(const KeyRef& o) const { return text == o.text && bytes == o.bytes; }
};
struct KeyRefHash {
    std::size_t operator()(const KeyRef& k) const { return std::hash<std::string_view>{}(k.bytes) ^ k.text; }
};
using KeyArena = std::deque<std::string>;

// One level of the fold, planned once per call from the shape alone: which
// columns write plain values here and which relations nest below, in the
// byte order of their keys, so documents come out with ascending keys.
struct FoldLevel {
    struct Relation {
        std::size_t name = 0;                // key index of the relation's name
        std::vector<std::size_t> columns;    // its columns, shape order
        bool one = false;                    // yields one object
        std::optional<std::size_t> child_id; // column of the child's _id
        std::unique_ptr<FoldLevel> sub;      // the child's own level
    };
    struct Item {
        std::size_t column = 0;              // a plain column, or the relation's first column
        std::optional<std::size_t> relation; // index into relations
    };
    std::vector<Item> items;
    std::vector<Relation> relations;
    std::optional<std::size_t> marker;       // column of this level's present marker (joined rows)
};

// The shape prepared for folding: segment keys numbered, the id column found,
// the levels planned.
struct FoldShape {
    const RowShape& shape;
    std::vector<std::string> keys;              // distinct path segments
    std::vector<std::vector<std::size_t>> ids;  // per column, per segment: index into keys
    std::vector<std::size_t> rank;              // per key: its place in byte order
    std::optional<std::size_t> id_col;          // the root id column
    std::size_t present_col;                    // index of the present alias (after the columns)
    FoldLevel root;

    explicit FoldShape(const RowShape& s) : shape(s), present_col(s.columns.size()) {
        std::unordered_map<std::string, std::size_t> index;
        ids.resize(s.columns.size());
        for (std::size_t ci = 0; ci < s.columns.size(); ++ci) {
            const RowCol& c = s.columns[ci];
            for (const auto& seg : c.path) {
                auto [it, inserted] = index.emplace(seg, keys.size());
                if (inserted) keys.push_back(seg);
                ids[ci].push_back(it->second);
            }
            if (!id_col && !c.is_array && c.path.size() == 1 && c.path[0] == format::kId) id_col = ci;
        }
        std::vector<std::size_t> order(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        rank.resize(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
        std::vector<std::size_t> all(s.columns.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        plan(root, all, 0);
    }

private:
    // Compares the key ranks of two column paths from depth d on; a relation
    // item compares by its name alone.
    bool before(const FoldLevel::Item& a, const FoldLevel::Item& b, std::size_t d) const {
        const auto& pa = ids[a.column];
        const auto& pb = ids[b.column];
        const std::size_t na = a.relation ? d + 1 : pa.size();
        const std::size_t nb = b.relation ? d + 1 : pb.size();
        for (std::size_t i = d; i < na && i < nb; ++i)
            if (pa[i] != pb[i]) return rank[pa[i]] < rank[pb[i]];
        return na < nb;
    }

    void plan(FoldLevel& level, const std::vector<std::size_t>& cols, std::size_t d) {
        const auto& columns = shape.columns;
        for (std::size_t ci : cols) {
            const RowCol& c = columns[ci];
            if (c.path.size() <= d) continue;
            // A joined table's marker is read, not written: it tells a stored
            // null of the child from an absent field, as the root's does.
            if (c.marker && c.path.size() == d + 1 && d > 0) {
                if (!level.marker) level.marker = ci;
                continue;
            }
            if (c.path.size() == d + 1 || !c.is_array) {
                level.items.push_back({ci, std::nullopt});
                continue;
            }
            const std::size_t name = ids[ci][d];
            bool known = false;
            for (const auto& r : level.relations) known = known || r.name == name;
            if (known) continue;
            FoldLevel::Relation rel;
            rel.name = name;
            for (std::size_t cj : cols) {
                const RowCol& o = columns[cj];
                if (o.is_array && o.path.size() > d + 1 && ids[cj][d] == name) rel.columns.push_back(cj);
            }
            rel.one = c.ones.size() > d ? c.ones[d] : c.one;
            for (std::size_t cj : rel.columns)
                if (columns[cj].path.size() == d + 2 && columns[cj].path[d + 1] == format::kId) {
                    rel.child_id = cj;
                    break;
                }
            rel.sub = std::make_unique<FoldLevel>();
            plan(*rel.sub, rel.columns, d + 1);
            level.items.push_back({ci, level.relations.size()});
            level.relations.push_back(std::move(rel));
        }
        // Relations last among equal keys: their entry replaces a plain one.
        std::stable_sort(level.items.begin(), level.items.end(), [&](const auto& a, const auto& b) {
            if (before(a, b, d)) return true;
            if (before(b, a, d)) return false;
            return !a.relation && b.relation;
        });
    }
};

template <class Io>
class RowFold {
public:
    using Obj = typename Io::Obj;
    using Ref = typename Io::Ref;
    using Cell = typename Io::Cell;
    using Indices = std::vector<std::size_t>;

    RowFold(const FoldShape& fs, Io& io) : fs_(fs), io_(io) {}

    // One document per group of rows with equal root ids, in first-row order.
    template <class Sink>
    void run(Sink&& sink) {
        const RowShape& shape = fs_.shape;
        std::vector<Indices> groups;
        std::unordered_map<KeyRef, std::size_t, KeyRefHash> by_id;
        const std::size_t n = io_.size();
        for (std::size_t r = 0; r < n; ++r) {
            Cell id = fs_.id_col && io_.is_object(r) ? io_.cell(r, *fs_.id_col) : Cell{};
            if (!id) {
                groups.push_back({r});
                continue;
            }
            auto [it, inserted] = by_id.emplace(io_.cell_key(id, arena_), groups.size());
            if (inserted) groups.emplace_back();
            groups[it->second].push_back(r);
        }
        for (const Indices& g : groups) {
            std::optional<std::string_view> present;
            if (shape.present && io_.is_object(g.front())) {
                std::string_view text;
                if (Cell c = io_.cell(g.front(), fs_.present_col); c && io_.cell_string(c, text)) present = text;
            }
            sink(build_object(fs_.root, g, 0, present));
        }
    }

private:
    static bool listed(std::optional<std::string_view> present, std::string_view name) {
        if (!present) return false;
        const std::string_view p = *present;
        for (std::size_t pos = p.find(name); pos != std::string_view::npos; pos = p.find(name, pos + 1))
            if (pos > 0 && p[pos - 1] == ',' && pos + name.size() < p.size() && p[pos + name.size()] == ',')
                return true;
        return false;
    }

    bool written(const Obj& v, std::size_t leaf, std::optional<std::string_view> present, bool always) const {
        return always || !io_.is_null(v) || listed(present, fs_.keys[leaf]);
    }

    // A parent object on the way is made only when the value is written or,
    // at the top, when the document has that field.
    void merge_path(Ref obj, const std::vector<std::size_t>& path, std::size_t from, Obj v,
                    std::optional<std::string_view> present, bool always) {
        Ref at = obj;
        for (std::size_t i = from; i + 1 < path.size(); ++i) {
            Ref next{};
            const int kind = io_.member(at, path[i], next);
            if (kind == 2) return;
            if (kind == 0) {
                if (!written(v, path.back(), present, always) && !(i == from && listed(present, fs_.keys[path[i]])))
                    return;
                next = io_.put_object(at, path[i]);
            }
            at = next;
        }
        if (written(v, path.back(), present, always)) io_.put(at, path.back(), std::move(v));
    }

    // The rows of one document or child: a range of row indices.
    struct Rows {
        const std::size_t* begin;
        std::size_t size;
        std::size_t front() const { return *begin; }
    };

    Obj build_object(const FoldLevel& level, const Indices& group, std::size_t d,
                     std::optional<std::string_view> present) {
        return build_object(level, Rows{group.data(), group.size()}, d, present);
    }

    Obj build_object(const FoldLevel& level, Rows group, std::size_t d, std::optional<std::string_view> present) {
        const auto& columns = fs_.shape.columns;
        Obj doc = io_.object();
        Ref obj = io_.ref(doc);
        const std::size_t first = group.front();
        const bool first_is_object = io_.is_object(first);
        for (const FoldLevel::Item& item : level.items) {
            if (!item.relation) {
                const RowCol& c = columns[item.column];
                bool stored_null = false;
                Obj v = first_is_object ? io_.load(io_.cell(first, item.column), c.json, stored_null) : io_.null();
                if (c.bool_) io_.decode_bool(v);
                // JSON text "null" is a stored null, written like any value.
                merge_path(obj, fs_.ids[item.column], d, std::move(v), present, c.always || stored_null);
                continue;
            }
            const FoldLevel::Relation& rel = level.relations[*item.relation];
            // Children are numbered in order of their first row; the rows are
            // then laid out child by child in one buffer.
            ChildKeys keys(group.size);
            std::vector<std::size_t> child_of(group.size, kNoChild);
            for (std::size_t i = 0; i < group.size; ++i) {
                const std::size_t r = group.begin[i];
                if (!io_.is_object(r)) continue;
                bool carries = false;
                for (std::size_t ci : rel.columns)
                    if (!io_.cell_null(io_.cell(r, ci))) {
                        carries = true;
                        break;
                    }
                if (!carries) continue;
                Cell id = rel.child_id ? io_.cell(r, *rel.child_id) : Cell{};
                if (io_.cell_null(id)) {
                    // A row without a child id is a child of its own.
                    child_of[i] = keys.add_unique();
                    continue;
                }
                child_of[i] = keys.find_or_add(io_.cell_key(id, arena_));
            }
            const std::size_t n = keys.count();
            std::vector<std::size_t> start(n + 1, 0);
            for (std::size_t c : child_of)
                if (c != kNoChild) ++start[c + 1];
            for (std::size_t c = 0; c < n; ++c) start[c + 1] += start[c];
            std::vector<std::size_t> laid(start[n]);
            std::vector<std::size_t> fill = start;
            for (std::size_t i = 0; i < group.size; ++i)
                if (child_of[i] != kNoChild) laid[fill[child_of[i]]++] = group.begin[i];
            auto child = [&](std::size_t c) { return Rows{laid.data() + start[c], start[c + 1] - start[c]}; };
            auto child_present = [&](Rows rows) -> std::optional<std::string_view> {
                std::string_view text;
                if (!rel.sub->marker) return std::nullopt;
                if (Cell m = io_.cell(rows.front(), *rel.sub->marker); m && io_.cell_string(m, text)) return text;
                return std::nullopt;
            };
            auto build_child = [&](std::size_t c) {
                const Rows rows = child(c);
                return build_object(*rel.sub, rows, d + 1, child_present(rows));
            };
            if (rel.one) {
                io_.put(obj, rel.name, n == 0 ? io_.null() : build_child(0));
            } else {
                Obj list = io_.array();
                Ref lr = io_.ref(list);
                for (std::size_t c = 0; c < n; ++c) io_.push(lr, build_child(c));
                io_.put(obj, rel.name, std::move(list));
            }
        }
        return doc;
    }

    static constexpr std::size_t kNoChild = static_cast<std::size_t>(-1);

    // Child keys in order of appearance: a linear scan while there are few
    // (the usual page of children), a hash map beyond.
    class ChildKeys {
    public:
        explicit ChildKeys(std::size_t rows) { list_.reserve(std::min<std::size_t>(rows, kLinear + 1)); }
        std::size_t count() const { return count_; }
        std::size_t add_unique() { return count_++; }
        std::size_t find_or_add(KeyRef key) {
            if (map_.empty()) {
                for (const auto& [k, idx] : list_)
                    if (k == key) return idx;
                list_.emplace_back(key, count_);
                if (list_.size() > kLinear) {
                    for (const auto& [k, idx] : list_) map_.emplace(k, idx);
                    list_.clear();
                }
                return count_++;
            }
            auto [it, inserted] = map_.emplace(key, count_);
            if (inserted) ++count_;
            return it->second;
        }

    private:
        static constexpr std::size_t kLinear = 16;
        std::size_t count_ = 0;
        std::vector<std::pair<KeyRef, std::size_t>> list_;
        std::unordered_map<KeyRef, std::size_t, KeyRefHash> map_;
    };

    const FoldShape& fs_;
    Io& io_;
    KeyArena arena_;
};

// "1" or 1 (as a number or numeric text) is true, 0 false; anything else stays.
// Returns 1, 0, or -1 when the text is not such a number.
int bool_of_text(std::string_view text);

}  // namespace kelvara::dialect::row
