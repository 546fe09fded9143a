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
//   KeyRef cell_key(Cell)      the grouping key of a value, valid until the next call
//   KeyRef keep(Cell, KeyRef, KeyArena&)   the same key made to last until a release
//   std::size_t held(); void release(std::size_t mark)   drops what keep held since `held()`
//   Obj load(Cell, bool json, bool& stored_null)   a copy; JSON text parsed when `json`
//   void decode_bool(Obj&)
//   Obj object(); Obj array(); Obj null(); bool is_null(const Obj&); Ref ref(Obj&)
//   void put(Ref obj, std::size_t key, Obj v)  (replacing); void push(Ref arr, Obj v)
//   int member(Ref obj, std::size_t key, Ref& out)  0 missing, 1 object (out set), 2 other
//   Ref put_object(Ref obj, std::size_t key)   a new empty object under the key
//
// Keys are numbered: every distinct path segment of the shape gets an index
// into `keys()`, so that a policy can make each key once.
//
// Grouping keys live only while their rows are being grouped (all rows for
// the root ids, one parent's rows for child ids), so the fold keeps them in
// reused storage and releases them as soon as the grouping is done: a fold
// allocates per call and per depth, not per row or per parent.
#pragma once

#include "dialect/ir.hpp"
#include "format/command.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// The bytes of kept keys. Slots are reused after a release and never move,
// so a view stays valid until its slot is released.
class KeyArena {
public:
    std::string_view store(std::string_view bytes) {
        if (used_ == slots_.size()) slots_.emplace_back();
        std::string& s = slots_[used_++];
        s.assign(bytes.data(), bytes.size());
        return s;
    }
    std::size_t mark() const { return used_; }
    void release(std::size_t mark) { used_ = mark; }

private:
    std::deque<std::string> slots_;
    std::size_t used_ = 0;
};

// Distinct keys numbered in order of first appearance: an open-addressing
// table that keeps its slots when cleared, since it serves parent after
// parent. A lookup that misses remembers its slot for the `add` that follows.
// Rows of one parent usually come one after another, so the key met last is
// compared before anything is hashed.
class KeyTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    KeyTable() : slots_(16) {}
    std::size_t size() const { return count_; }
    void clear() {
        count_ = 0;
        filled_ = 0;
        last_index_ = npos;
        if (++gen_ == 0) {  // wrapped: forget every slot for real
            for (Slot& s : slots_) s.gen = 0;
            gen_ = 1;
        }
    }
    // The number of `key`, or npos when it is new.
    std::size_t find(const KeyRef& key) {
        if (last_index_ != npos && last_key_ == key) return last_index_;
        hash_ = std::hash<std::string_view>{}(key.bytes) ^ static_cast<std::size_t>(key.text);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash_ & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.gen != gen_) {
                pos_ = i;
                return npos;
            }
            if (s.hash == hash_ && s.key == key) {
                last_key_ = s.key;
                return last_index_ = s.index;
            }
        }
    }
    // Numbers the key the last `find` missed; `kept` must stay valid while the table is in use.
    std::size_t add(const KeyRef& kept) {
        slots_[pos_] = {gen_, hash_, kept, count_};
        ++filled_;
        if (2 * filled_ > slots_.size()) grow();
        last_key_ = kept;
        last_index_ = count_;
        return count_++;
    }
    // A number of its own, for a row that no other row may join.
    std::size_t add_unique() { return count_++; }

private:
    struct Slot {
        std::uint32_t gen = 0;
        std::size_t hash = 0;
        KeyRef key;
        std::size_t index = 0;
    };
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.gen != gen_) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].gen == gen_) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::uint32_t gen_ = 1;
    std::size_t count_ = 0;   // numbers given, unique ones included
    std::size_t filled_ = 0;  // slots in use
    std::size_t hash_ = 0;
    std::size_t pos_ = 0;
    KeyRef last_key_;  // the key found or added last, and its number
    std::size_t last_index_ = npos;
};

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

    RowFold(const FoldShape& fs, Io& io) : fs_(fs), io_(io) {}

    // One document per group of rows with equal root ids, in first-row order.
    template <class Sink>
    void run(Sink&& sink) {
        const RowShape& shape = fs_.shape;
        const std::size_t n = io_.size();
        std::vector<std::size_t> group_of(n);
        {
            KeyTable ids;
            const Mark mark = this->mark();
            for (std::size_t r = 0; r < n; ++r) {
                Cell id = fs_.id_col && io_.is_object(r) ? io_.cell(r, *fs_.id_col) : Cell{};
                group_of[r] = id ? number(ids, id) : ids.add_unique();
            }
            release(mark);
            lay_out(nullptr, group_of.data(), n, ids.size(), root_);
        }
        for (std::size_t g = 0; g + 1 < root_.start.size(); ++g) {
            const Rows rows = root_.rows(g);
            std::optional<std::string_view> present;
            if (shape.present && io_.is_object(rows.front())) {
                std::string_view text;
                if (Cell c = io_.cell(rows.front(), fs_.present_col); c && io_.cell_string(c, text)) present = text;
            }
            sink(build_object(fs_.root, rows, 0, present));
        }
    }

private:
    static constexpr std::size_t kNoChild = static_cast<std::size_t>(-1);

    // The rows of one document or child: a range of row indices.
    struct Rows {
        const std::size_t* begin;
        std::size_t size;
        std::size_t front() const { return *begin; }
    };

    // Rows laid out group by group, groups in order of their numbers.
    struct Layout {
        std::vector<std::size_t> start;  // per group, then the end
        std::vector<std::size_t> laid;
        std::vector<std::size_t> fill;
        Rows rows(std::size_t g) const { return {laid.data() + start[g], start[g + 1] - start[g]}; }
    };

    // What one depth of build_object reuses from parent to parent.
    struct Scratch {
        std::vector<std::size_t> child_of;
        KeyTable keys;
        Layout layout;
    };

    struct Mark {
        std::size_t arena;
        std::size_t held;
    };
    Mark mark() const { return {arena_.mark(), io_.held()}; }
    void release(Mark m) {
        io_.release(m.held);
        arena_.release(m.arena);
    }

    // The number of a non-missing id value in `keys`, adding it when new.
    std::size_t number(KeyTable& keys, Cell id) {
        const KeyRef key = io_.cell_key(id);
        const std::size_t found = keys.find(key);
        return found != KeyTable::npos ? found : keys.add(io_.keep(id, key, arena_));
    }

    // Lays out the rows (row i is rows[i], or i when rows is null) by their
    // group numbers `of` (kNoChild: in no group), keeping row order in a group.
    static void lay_out(const std::size_t* rows, const std::size_t* of, std::size_t n, std::size_t groups,
                        Layout& out) {
        out.start.assign(groups + 1, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (of[i] != kNoChild) ++out.start[of[i] + 1];
        for (std::size_t g = 0; g < groups; ++g) out.start[g + 1] += out.start[g];
        out.laid.resize(out.start[groups]);
        out.fill.assign(out.start.begin(), out.start.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (of[i] != kNoChild) out.laid[out.fill[of[i]]++] = rows ? rows[i] : i;
    }

    Scratch& scratch(std::size_t d) {
        while (scratch_.size() <= d) scratch_.push_back(std::make_unique<Scratch>());
        return *scratch_[d];
    }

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

    // Numbers the children of one relation over a group's rows into s.child_of.
    void number_children(const FoldLevel::Relation& rel, Rows group, Scratch& s) {
        s.keys.clear();
        s.child_of.assign(group.size, kNoChild);
        const Mark mark = this->mark();
        for (std::size_t i = 0; i < group.size; ++i) {
            const std::size_t r = group.begin[i];
            if (!io_.is_object(r)) continue;
            // The child id is read first: when it is there, the row carries the relation.
            Cell id = rel.child_id ? io_.cell(r, *rel.child_id) : Cell{};
            bool carries = !io_.cell_null(id);
            for (std::size_t k = 0; !carries && k < rel.columns.size(); ++k)
                carries = rel.columns[k] != rel.child_id && !io_.cell_null(io_.cell(r, rel.columns[k]));
            if (!carries) continue;
            // A row without a child id is a child of its own.
            s.child_of[i] = io_.cell_null(id) ? s.keys.add_unique() : number(s.keys, id);
        }
        release(mark);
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
            // then laid out child by child. Deeper levels use their own scratch.
            Scratch& s = scratch(d);
            number_children(rel, group, s);
            const std::size_t n = s.keys.size();
            lay_out(group.begin, s.child_of.data(), group.size, n, s.layout);
            auto child_present = [&](Rows rows) -> std::optional<std::string_view> {
                std::string_view text;
                if (!rel.sub->marker) return std::nullopt;
                if (Cell m = io_.cell(rows.front(), *rel.sub->marker); m && io_.cell_string(m, text)) return text;
                return std::nullopt;
            };
            auto build_child = [&](std::size_t c) {
                const Rows rows = s.layout.rows(c);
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

    const FoldShape& fs_;
    Io& io_;
    KeyArena arena_;
    Layout root_;
    std::vector<std::unique_ptr<Scratch>> scratch_;  // per depth
};

// "1" or 1 (as a number or numeric text) is true, 0 false; anything else stays.
// Returns 1, 0, or -1 when the text is not such a number.
int bool_of_text(std::string_view text);

}  // namespace kelvara::dialect::row
