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
//   void done()                the cells read so far are not needed any more
//   Obj hold(Cell)             keeps the cell's value (a present text) alive while the
//                              fold uses it; may be null where rows cannot change
//   KeyRef cell_key(Cell)      the grouping key of a value, valid until the next call
//   KeyRef keep(Cell, KeyRef, KeyArena&)   the same key made to last until a release
//   std::size_t held(); void release(std::size_t mark)   drops what keep held since `held()`
//   Obj load(Cell, bool json, bool& stored_null)   a copy; JSON text parsed when `json`
//   void decode_bool(Obj&)
//   void decode_number(Obj&, bool as_float)   an integral number as the declared type:
//                              a float when `as_float`, else an integer, where that loses nothing
//   Obj object(); Obj array(n) (n elements, each set once); Obj null(); bool is_null(const Obj&)
//   Ref ref(Obj&); void put(Ref obj, std::size_t key, Obj&& v)  (replacing); void set(Ref arr, i, Obj v)
//   int member(Ref obj, std::size_t key, Ref& out)  0 missing, 1 object (out set), 2 other
//   Ref put_object(Ref obj, std::size_t key)   a new empty object under the key
//   void order_keys(Ref obj)   puts the members of an object that gained one in byte order of keys
//                              (documents list keys so; a no-op where objects keep that order)
//   bool holds(Ref obj, std::size_t key)   the object has a member there that is not null
//   Obj fill(std::size_t d)    a fresh copy of the finishing default `FoldShape::defaults[d]`
//
// Keys are numbered: every distinct path segment of the shape (and every
// member name of a finishing plan) gets an index into `keys()`, so that a
// policy can make each key once.
//
// Finishing. Given a plain post-processing plan (computes::run::sync::NodePlan),
// the fold can write the finished documents directly: what trimming would
// drop is never written (members the selection or the caller does not allow,
// the "_id" of children whose selection does not keep it), a member's default
// is filled right after the columns that could have written it, and a
// selected relation the statement did not join is written as null or [].
// All of that is decided per level once per call, in FoldShape. The few
// plans that cannot be laid over a shape so (FoldShape::finished false) are
// left to the caller, which finishes each document after it is built.
//
// Rows are read in one pass, and a document is built as soon as its rows
// have been met (see run), so that each row is read while it is at hand.
// Grouping keys live only while their rows are being grouped (all rows for
// the root ids, one parent's rows for child ids), in reused storage: a fold
// allocates per call and per depth, not per row or per parent.
#pragma once

#include "computes/run/sync.hpp"
#include "dialect/present.hpp"
#include "dialect/sql_stmt.hpp"
#include "format/command.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Distinct keys numbered in order of first appearance, in a compact
// open-addressing table: the slots hold only an entry's place, so that a
// table of many keys stays small. It keeps its storage when cleared, since
// it serves parent after parent. A lookup that misses remembers its slot for
// the `add` that follows. Rows of one parent usually come one after another,
// so the key met last is compared before anything is hashed.
class KeyTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    KeyTable() : slots_(16, 0) {}
    std::size_t size() const { return count_; }
    void clear() {
        count_ = 0;
        last_ = npos;
        if (entries_.empty()) return;
        entries_.clear();
        if (slots_.size() > 64) slots_.assign(16, 0);  // one large parent need not cost every other
        else std::fill(slots_.begin(), slots_.end(), 0);
    }
    // The number of `key`, or npos when it is new.
    std::size_t find(const KeyRef& key) {
        if (last_ != npos && entries_[last_].key == key) return entries_[last_].number;
        hash_ = std::hash<std::string_view>{}(key.bytes) ^ static_cast<std::size_t>(key.text);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash_ & mask;; i = (i + 1) & mask) {
            const std::uint32_t e = slots_[i];
            if (e == 0) {
                pos_ = i;
                return npos;
            }
            const Entry& entry = entries_[e - 1];
            if (entry.hash == hash_ && entry.key == key) {
                last_ = e - 1;
                return entry.number;
            }
        }
    }
    // Numbers the key the last `find` missed; `kept` must stay valid while the table is in use.
    std::size_t add(const KeyRef& kept) {
        last_ = entries_.size();
        entries_.push_back({hash_, kept, count_});
        slots_[pos_] = static_cast<std::uint32_t>(entries_.size());
        if (2 * entries_.size() > slots_.size()) grow();
        return count_++;
    }
    // A number of its own, for a row that no other row may join.
    std::size_t add_unique() { return count_++; }

private:
    struct Entry {
        std::size_t hash;
        KeyRef key;
        std::size_t number;
    };
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            std::size_t i = entries_[k].hash & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(k + 1);
        }
    }
    std::vector<std::uint32_t> slots_;  // 0 empty, else the entry's place + 1
    std::vector<Entry> entries_;        // in order of insertion
    std::size_t count_ = 0;             // numbers given, unique ones included
    std::size_t hash_ = 0;
    std::size_t pos_ = 0;
    std::size_t last_ = npos;           // the entry found or added last
};

// One level of the fold, planned once per call from the shape alone (and
// the finishing plan, when there is one): which columns write plain values
// here, which relations nest below and what finishing adds, in the byte
// order of their keys, so documents come out with ascending keys.
struct FoldLevel {
    struct Relation {
        std::size_t name = 0;                // key index of the relation's name
        std::vector<std::size_t> columns;    // its columns, shape order
        bool one = false;                    // yields one object
        std::optional<std::size_t> child_id; // column of the child's _id
        std::unique_ptr<FoldLevel> sub;      // the child's own level
    };
    enum class Write : std::uint8_t {
        column,    // a plain column's value, at its path
        relation,  // a joined relation's object or array
        fallback,  // a finishing default, where the member is missing or null
        empty,     // a selected relation the statement did not join: null or []
    };
    // How a fallback learns whether its member is missing or null.
    enum class Gap : std::uint8_t {
        missing,  // nothing at this level writes the member
        column,   // one plain column writes it, the item just before: its value tells
        lookup,   // the member is looked up
    };
    struct Item {
        Write write = Write::column;
        std::size_t column = 0;  // column: the column; relation: its first column
        std::size_t index = 0;   // relation: into relations; fallback: into FoldShape::defaults
        std::size_t key = 0;     // fallback, empty: the member's key
        bool one = false;        // empty: null rather than []
        Gap gap = Gap::lookup;   // fallback
    };
    std::vector<Item> items;
    std::vector<Relation> relations;
    std::optional<std::size_t> marker;       // column of this level's present marker (joined rows)
};

// The shape prepared for folding: segment keys numbered, the id column found,
// the levels planned.
struct FoldShape {
    using NodePlan = computes::run::sync::NodePlan;

    const RowShape& shape;
    std::vector<std::string> keys;              // distinct path segments, then the finishing plan's names
    std::vector<std::vector<std::size_t>> ids;  // per column, per segment: index into keys
    std::vector<std::size_t> rank;              // per key: its place in byte order
    std::optional<std::size_t> id_col;          // the root id column
    std::size_t present_col;                    // index of the present alias (after the columns)
    std::vector<const Json*> defaults;          // the values of fallback items, the plan's own
    bool finished = false;                      // the documents come out finished by the plan
    FoldLevel root;

    // `finish`, a plain plan for the shape's root model (which must outlive
    // the FoldShape), has the documents finished on the way when it can be
    // laid over the shape (`finished`); otherwise, and for a plan that is not
    // plain, the documents are restored only.
    explicit FoldShape(const RowShape& s, const NodePlan* finish = nullptr) : shape(s), present_col(s.columns.size()) {
        auto number = [&](const std::string& key) {
            auto [it, inserted] = index_.emplace(key, keys.size());
            if (inserted) keys.push_back(key);
            return it->second;
        };
        ids.resize(s.columns.size());
        for (std::size_t ci = 0; ci < s.columns.size(); ++ci) {
            const RowCol& c = s.columns[ci];
            for (const auto& seg : c.path) ids[ci].push_back(number(seg));
            if (!id_col && !c.is_array && c.path.size() == 1 && c.path[0] == format::kId) id_col = ci;
        }
        if (finish && !finish->plain()) finish = nullptr;
        if (finish) name_members(*finish, number);
        std::vector<std::size_t> order(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        rank.resize(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
        std::vector<std::size_t> all(s.columns.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        const bool fits = plan(root, all, 0, finish, true);
        finished = finish != nullptr && fits;
        if (finish && !fits) {
            root = FoldLevel();
            defaults.clear();
            plan(root, all, 0, nullptr, true);
        }
    }

private:
    // Numbers the member names a plan can write, at every level of it.
    template <class Number>
    static void name_members(const NodePlan& p, Number& number) {
        for (const auto* d : p.defaults()) number(d->first);
        for (std::size_t i = 0; i < p.child_count(); ++i) {
            const NodePlan::ChildView c = p.child(i);
            number(c.name);
            if (c.plan) name_members(*c.plan, number);
        }
    }

    std::size_t key_of(const std::string& name) const { return index_.at(name); }

    // The key of an item at depth d: the member of the level it writes.
    std::size_t head(const FoldLevel::Item& item, std::size_t d) const {
        return item.write == FoldLevel::Write::fallback || item.write == FoldLevel::Write::empty ? item.key
                                                                                                  : ids[item.column][d];
    }

    // Compares the key ranks of two column paths from depth d on; a relation
    // item compares by its name alone.
    bool before(const FoldLevel::Item& a, const FoldLevel::Item& b, std::size_t d) const {
        const auto& pa = ids[a.column];
        const auto& pb = ids[b.column];
        const bool ra = a.write == FoldLevel::Write::relation;
        const bool rb = b.write == FoldLevel::Write::relation;
        const std::size_t na = ra ? d + 1 : pa.size();
        const std::size_t nb = rb ? d + 1 : pb.size();
        for (std::size_t i = d; i < na && i < nb; ++i)
            if (pa[i] != pb[i]) return rank[pa[i]] < rank[pb[i]];
        return na < nb;
    }

    // Plans one level; with `finish`, the level's plan, lays the finishing
    // over it and returns whether it fits (see the file's comment): false
    // when finishing would still change what the fold writes.
    bool plan(FoldLevel& level, const std::vector<std::size_t>& cols, std::size_t d, const NodePlan* finish,
              bool keep_id) {
        const auto& columns = shape.columns;
        bool fits = true;
        // Trimming keeps only what the plan allows; a child's "_id" goes
        // unless its selection keeps it.
        auto allowed = [&](const std::string& name) {
            if (!keep_id && name == format::kId) return false;
            const auto& names = finish->allowed();
            return std::binary_search(names.begin(), names.end(), name);
        };
        auto child_named = [&](const std::string& name) -> std::optional<NodePlan::ChildView> {
            for (std::size_t i = 0; i < finish->child_count(); ++i)
                if (NodePlan::ChildView c = finish->child(i); c.name == name) return c;
            return std::nullopt;
        };
        for (std::size_t ci : cols) {
            const RowCol& c = columns[ci];
            if (c.path.size() <= d) continue;
            // A joined table's marker is read, not written: it tells a stored
            // null of the child from an absent field, as the root's does.
            if (c.marker && c.path.size() == d + 1 && d > 0) {
                if (!level.marker) level.marker = ci;
                continue;
            }
            const std::size_t name = ids[ci][d];
            if (finish && !allowed(keys[name])) continue;
            if (c.path.size() == d + 1 || !c.is_array) {
                level.items.push_back({FoldLevel::Write::column, ci});
                continue;
            }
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
            // A relation the plan does not descend into is left as restored.
            const NodePlan* sub = nullptr;
            bool sub_keeps_id = true;
            if (finish) {
                if (const auto child = child_named(keys[name])) {
                    sub = child->plan;
                    sub_keeps_id = child->keep_id;
                    // Finishing turns a missing to-one child into [] where the plan says to-many.
                    fits = fits && child->one == rel.one;
                }
            }
            rel.sub = std::make_unique<FoldLevel>();
            fits = plan(*rel.sub, rel.columns, d + 1, sub, sub_keeps_id) && fits;
            level.items.push_back({FoldLevel::Write::relation, ci, level.relations.size()});
            level.relations.push_back(std::move(rel));
        }
        // Relations last among equal keys: their entry replaces a plain one.
        std::stable_sort(level.items.begin(), level.items.end(), [&](const auto& a, const auto& b) {
            if (before(a, b, d)) return true;
            if (before(b, a, d)) return false;
            return a.write != FoldLevel::Write::relation && b.write == FoldLevel::Write::relation;
        });
        if (!finish) return fits;

        auto plain_writes = [&](std::size_t key) {
            return std::any_of(level.items.begin(), level.items.end(), [&](const FoldLevel::Item& it) {
                return it.write == FoldLevel::Write::column && ids[it.column][d] == key;
            });
        };
        auto joined = [&](std::size_t key) {
            return std::any_of(level.relations.begin(), level.relations.end(), [&](const auto& r) { return r.name == key; });
        };
        std::vector<FoldLevel::Item> extra;
        for (const auto* d_value : finish->defaults()) {
            if (!allowed(d_value->first)) continue;
            // A default under a relation's name would be descended into.
            if (child_named(d_value->first)) {
                fits = false;
                continue;
            }
            extra.push_back({FoldLevel::Write::fallback, 0, defaults.size(), key_of(d_value->first)});
            defaults.push_back(&d_value->second);
        }
        for (std::size_t i = 0; i < finish->child_count(); ++i) {
            const NodePlan::ChildView c = finish->child(i);
            const std::size_t key = key_of(c.name);
            if (!allowed(c.name)) continue;
            // A plain value under a relation's name would be descended into,
            // or merged into a child the fold has already finished.
            if (plain_writes(key)) {
                fits = false;
                continue;
            }
            if (!joined(key)) extra.push_back({FoldLevel::Write::empty, 0, 0, key, c.one});
        }
        if (extra.empty()) return fits;
        // Each after everything else written under its key: a default fills
        // only what the columns left missing or null, and a member it adds
        // comes after every smaller key, so the order of keys holds.
        for (FoldLevel::Item& e : extra) {
            auto at = std::find_if(level.items.begin(), level.items.end(),
                                   [&](const FoldLevel::Item& it) { return rank[head(it, d)] > rank[e.key]; });
            if (e.write == FoldLevel::Write::fallback) {
                const auto same = std::count_if(level.items.begin(), at, [&](const FoldLevel::Item& it) {
                    return head(it, d) == e.key;
                });
                const bool direct = same == 1 && std::prev(at)->write == FoldLevel::Write::column &&
                                    ids[std::prev(at)->column].size() == d + 1;
                e.gap = same == 0 ? FoldLevel::Gap::missing : direct ? FoldLevel::Gap::column : FoldLevel::Gap::lookup;
            }
            level.items.insert(at, e);
        }
        return fits;
    }

    std::unordered_map<std::string, std::size_t> index_;  // key index by name
};

template <class Io>
class RowFold {
public:
    using Obj = typename Io::Obj;
    using Ref = typename Io::Ref;
    using Cell = typename Io::Cell;

    RowFold(const FoldShape& fs, Io& io) : fs_(fs), io_(io) {}

    // One document per group of rows with equal root ids, in first-row order:
    // sink(index, document) is called with index 0, 1, 2, ... in turn, and
    // again with an earlier index when that document must be replaced.
    //
    // A group's document is built as soon as the run of adjacent rows that
    // starts it ends, while those rows are at hand; rows of one parent come
    // together in the usual join. A group met again after its run is built
    // again at the end, from all of its rows. When many groups are met again
    // (rows of many parents interleave), the groups that follow wait for the
    // end instead, each with a null in its place until then.
    template <class Sink>
    void run(Sink&& sink) {
        const std::size_t n = io_.size();
        if (fs_.shape.row_per_document) {
            for (std::size_t r = 0; r < n; ++r) {
                sink(r, build_root({&r, 1}));
                io_.done();
            }
            return;
        }
        std::vector<std::size_t> group_of(n);
        std::vector<bool> again;  // per group: built (again) at the end
        KeyTable ids;
        const std::size_t arena_mark = arena_.mark();
        const std::size_t held = io_.held();
        std::size_t built = 0;      // groups given their place
        std::size_t met_again = 0;  // groups met again after their first run
        bool eager = true;
        std::size_t run_start = 0;
        auto end_run = [&](std::size_t end) {
            if (run_start == end) return;
            const std::size_t g = group_of[run_start];
            const bool first = g == built;  // the group's first run: its rows are all that are known yet
            if (first && eager) {
                run_rows_.clear();
                for (std::size_t r = run_start; r < end; ++r) run_rows_.push_back(r);
                sink(built++, build_root({run_rows_.data(), run_rows_.size()}));
            } else {
                if (first) sink(built++, io_.null());
                if (again.size() <= g) again.resize(g + 1, false);
                if (!first && !again[g]) ++met_again;
                again[g] = true;
                if (eager && built >= 32 && 4 * met_again > built) eager = false;
            }
            io_.done();
            run_start = end;
        };
        for (std::size_t r = 0; r < n; ++r) {
            std::size_t g;
            if (!io_.is_object(r)) {
                g = ids.add_unique();
            } else {
                Cell id = fs_.id_col ? io_.cell(r, *fs_.id_col) : Cell{};
                g = id ? number(ids, id) : ids.add_unique();
            }
            if (r > run_start && g != group_of[run_start]) end_run(r);
            group_of[r] = g;
        }
        end_run(n);
        io_.release(held);
        arena_.release(arena_mark);
        if (again.empty()) return;
        std::vector<std::size_t>& of = group_of;  // reused: the group of a row to build again
        for (std::size_t r = 0; r < n; ++r)
            if (of[r] >= again.size() || !again[of[r]]) of[r] = kNoChild;
        lay_out(nullptr, of.data(), n, again.size(), root_);
        for (std::size_t g = 0; g < again.size(); ++g) {
            if (!again[g]) continue;
            const Rows rows = root_.rows(g);
            sink(g, build_root(rows));
            io_.done();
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

    // The document of a root group, its present text read from its first row.
    Obj build_root(Rows rows) {
        std::optional<std::string_view> present;
        Obj pin{};
        if (fs_.shape.present && io_.is_object(rows.front())) {
            std::string_view text;
            if (Cell c = io_.cell(rows.front(), fs_.present_col); c && io_.cell_string(c, text)) {
                pin = io_.hold(c);
                present = text;
            }
        }
        return build_object(fs_.root, rows, 0, present);
    }

    Scratch& scratch(std::size_t d) {
        while (scratch_.size() <= d) scratch_.push_back(std::make_unique<Scratch>());
        return *scratch_[d];
    }

    static bool listed(std::optional<std::string_view> present, std::string_view name) {
        return present && present_marker::lists(*present, name);
    }

    bool written(const Obj& v, std::size_t leaf, std::optional<std::string_view> present, bool always) const {
        return always || !io_.is_null(v) || listed(present, fs_.keys[leaf]);
    }

    // A parent object on the way is made only when the value is written or,
    // at the top, when the document has that field.
    // An object met on the way that already held members (a JSON column's
    // value, or an object an earlier path made) gains a key out of order, so
    // it is put back in byte order of keys; the document's own level is laid
    // out by the shape.
    void merge_path(Ref obj, const std::vector<std::size_t>& path, std::size_t from, Obj&& v,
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
                if (at != obj) io_.order_keys(at);
            }
            at = next;
        }
        if (!written(v, path.back(), present, always)) return;
        io_.put(at, path.back(), std::move(v));
        if (at != obj) io_.order_keys(at);
    }

    // Numbers the children of one relation over a group's rows into s.child_of.
    void number_children(const FoldLevel::Relation& rel, Rows group, Scratch& s) {
        s.keys.clear();
        s.child_of.assign(group.size, kNoChild);
        const std::size_t arena_mark = arena_.mark();
        const std::size_t held = io_.held();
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
        io_.release(held);
        arena_.release(arena_mark);
    }

    Obj build_object(const FoldLevel& level, Rows group, std::size_t d, std::optional<std::string_view> present) {
        const auto& columns = fs_.shape.columns;
        Obj doc = io_.object();
        Ref obj = io_.ref(doc);
        const std::size_t first = group.front();
        const bool first_is_object = io_.is_object(first);
        bool wrote = false;  // the last plain column wrote a value that is not null
        for (const FoldLevel::Item& item : level.items) {
            if (item.write == FoldLevel::Write::fallback) {
                const bool held = item.gap == FoldLevel::Gap::column   ? wrote
                                  : item.gap == FoldLevel::Gap::lookup ? io_.holds(obj, item.key)
                                                                       : false;
                if (!held) io_.put(obj, item.key, io_.fill(item.index));
                continue;
            }
            if (item.write == FoldLevel::Write::empty) {
                io_.put(obj, item.key, item.one ? io_.null() : io_.array(0));
                continue;
            }
            if (item.write == FoldLevel::Write::column) {
                const RowCol& c = columns[item.column];
                bool stored_null = false;
                Obj v = first_is_object ? io_.load(io_.cell(first, item.column), c.json, stored_null) : io_.null();
                if (c.bool_) io_.decode_bool(v);
                // Drivers hand an integral value of a REAL column over as an
                // integer on some paths (SQLite's RETURNING): the declared type decides.
                if (c.int_ != c.float_) io_.decode_number(v, c.float_);
                // JSON text "null" is a stored null, written like any value.
                const auto& path = fs_.ids[item.column];
                wrote = false;
                if (path.size() == d + 1) {
                    if (written(v, path.back(), present, c.always || stored_null)) {
                        wrote = !io_.is_null(v);
                        io_.put(obj, path.back(), std::move(v));
                    }
                } else {
                    merge_path(obj, path, d, std::move(v), present, c.always || stored_null);
                }
                continue;
            }
            const FoldLevel::Relation& rel = level.relations[item.index];
            // Children are numbered in order of their first row; the rows are
            // then laid out child by child. Deeper levels use their own scratch.
            Scratch& s = scratch(d);
            number_children(rel, group, s);
            const std::size_t n = s.keys.size();
            lay_out(group.begin, s.child_of.data(), group.size, n, s.layout);
            auto build_child = [&](std::size_t c) {
                const Rows rows = s.layout.rows(c);
                std::optional<std::string_view> present;
                Obj pin{};
                std::string_view text;
                if (rel.sub->marker) {
                    if (Cell m = io_.cell(rows.front(), *rel.sub->marker); m && io_.cell_string(m, text)) {
                        pin = io_.hold(m);
                        present = text;
                    }
                }
                return build_object(*rel.sub, rows, d + 1, present);
            };
            if (rel.one) {
                io_.put(obj, rel.name, n == 0 ? io_.null() : build_child(0));
            } else {
                Obj list = io_.array(n);
                Ref lr = io_.ref(list);
                for (std::size_t c = 0; c < n; ++c) io_.set(lr, c, build_child(c));
                io_.put(obj, rel.name, std::move(list));
            }
        }
        return doc;
    }

    const FoldShape& fs_;
    Io& io_;
    KeyArena arena_;
    Layout root_;
    std::vector<std::size_t> run_rows_;
    std::vector<std::unique_ptr<Scratch>> scratch_;  // per depth
};

// "1" or 1 (as a number or numeric text) is true, 0 false; anything else stays.
// Returns 1, 0, or -1 when the text is not such a number.
int bool_of_text(std::string_view text);

// Whether the integer converts to a double and back unchanged.
template <class I>
bool exact_double(I v) {
    constexpr I kLimit = I(1) << 53;  // every integer up to 2^53 has a double
    if constexpr (std::is_signed_v<I>) return v >= -kLimit && v <= kLimit;
    else return v <= kLimit;
}

// The integer a double holds, when it is integral and in range.
inline std::optional<std::int64_t> integral(double x) {
    // Doubles in [-2^63, 2^63) convert exactly; NaN fails every comparison.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0) || x != static_cast<double>(static_cast<std::int64_t>(x)))
        return std::nullopt;
    return static_cast<std::int64_t>(x);
}

}  // namespace kelvara::dialect::row
