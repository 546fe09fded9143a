// The federated merge, written once over the values it reads and builds.
//
// The join is a template over an Io policy, as the fold of restore_rows is,
// so that a host binding joins its own row objects into its own documents:
// converting a million rows to JSON values and the documents back costs
// several times the join itself. merge.cpp instantiates it over JSON values;
// the Python binding over Python objects. The policy supplies:
//
//   using Doc = ...;   owned value of the documents (the root list, an attached row, a list)
//   using Node = ...;  borrowed value inside the documents
//   using Row = ...;   borrowed row of a unit's result
//   using Val = ...;   a member or element read from a row or a node, kept alive while the
//                      merge uses it; "missing" for a member that is not there
//   using Key = ...; using KeyHash = ...;   join keys, compared with ==
//   using Name = ...;  a member name as the policy looks it up
//   using Copy = ...;  a copy of a row made while the row is filed (may be an empty type)
//   static constexpr bool kMovesRows   a row may go into the documents itself at its last use
//
//   Name name(std::string_view)
//   std::size_t rows(unit); void visit(unit, f)   f(Row, std::uint32_t index) for every row,
//                              in the order that reads them best
//   Doc roots(const std::vector<Name>& rels, bool unit_read)   the root documents: the rows
//                              of the first unit, untouched in that unit when `unit_read`
//                              (an edge reads them as related rows too)
//   Val member(Row or Node, const Name&)
//   std::size_t elements(const Val&)   the elements of an array, 0 for anything else
//   Val element(const Val&, std::size_t)
//   Key key(const Val&)        the join key of a value, a missing one keyed like null
//   Copy copy(Row, rels)       a copy made while the row is at hand; may be empty
//   Doc take(unit, std::uint32_t index, Copy* early, rels, bool last)   the row as attached:
//                              the early copy when there is one, else a copy, or the row
//                              itself when `last` and the policy moves rows
//   Doc null(); Doc list(n); void set(Doc& list, i, Doc&&)   (each element set once, in order)
//   void attach(Node obj, const Name&, Doc&&)   (replacing)
//   Node node(Doc&); bool is_object(Node); bool is_list(Node); std::size_t size(Node list)
//   Node at(Node list, i); Node find(Node obj, const Name&)   (a null Node when missing)
//   void erase(Node obj, const Name&)
//
// `rels` name the relations that will be attached to a row copied at that
// place, so that a policy whose objects keep insertion order can leave room
// for them in byte order of keys.
#pragma once

#include "federation/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvara::federation::merge {

template <class Io>
class MergeFold {
public:
    using Doc = typename Io::Doc;
    using Node = typename Io::Node;
    using Row = typename Io::Row;
    using Val = typename Io::Val;
    using Key = typename Io::Key;
    using Name = typename Io::Name;
    using Copy = typename Io::Copy;

    MergeFold(Io& io, const std::vector<Edge>& edges) : io_(io), edges_(edges) {
        std::size_t units = 1;
        for (const Edge& e : edges) {
            Names n{io.name(e.rel), io.name(e.local), io.name(e.foreign), {}, {}};
            for (const std::string& seg : e.path) n.path.push_back(io.name(seg));
            names_.push_back(std::move(n));
            units = std::max(units, e.unit + 1);
        }
        for (std::size_t e = 0; e < edges.size(); ++e) {
            std::vector<std::string> below = edges[e].path;
            below.push_back(edges[e].rel);
            names_[e].below = rels_at(below);
        }
        reads_.assign(units, 0);
        for (const Edge& e : edges) ++reads_[e.unit];
    }

    // Edges run in plan order (shorter paths first), so that the rows of an
    // enclosing relation are attached before a nested edge looks into them.
    // Every edge reads its unit's rows as they were passed, the root unit's
    // too (only hand-made plans join it to itself).
    Doc run() {
        Doc root = io_.roots(rels_at({}), reads_[0] > 0);
        for (std::size_t e = 0; e < edges_.size(); ++e) join(root, e);
        // Join fields fetched only for the join leave once every edge has run.
        for (std::size_t e = 0; e < edges_.size(); ++e) {
            const Names& n = names_[e];
            if (edges_[e].strip_local)
                for (Node obj : collect(root, n.path, nullptr)) io_.erase(obj, n.local);
            if (edges_[e].strip_foreign)
                for (Node obj : collect(root, n.path, &n.rel)) io_.erase(obj, n.foreign);
        }
        return root;
    }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Names {
        Name rel, local, foreign;
        std::vector<Name> path;
        std::vector<Name> below;  // the relations attached to this edge's rows
    };

    // A related row filed under a key, with the copy its first parent
    // receives when one was made while the row was at hand.
    struct Entry {
        std::uint32_t row;
        [[no_unique_address]] Copy copy;
    };

    // The related rows filed under one key, in row order. The first parent
    // of the group takes the copies made while filing; later parents of the
    // group, and rows filed under several keys, get copies made when they
    // are attached.
    struct Group {
        std::vector<Entry> entries;
        std::uint32_t first = kNone;  // one-edges: the row holding the group's copy
        std::size_t first_at = 0;     // and where it is in entries
    };

    // The rows matching one parent: a group, or (for a parent with several
    // keys) the rows [begin, end) of merged_.
    struct Match {
        std::uint32_t group = kNone;
        std::size_t begin = 0, end = 0;
    };

    // The relations attached at `path`.
    std::vector<Name> rels_at(const std::vector<std::string>& path) const {
        std::vector<Name> out;
        for (std::size_t e = 0; e < edges_.size(); ++e)
            if (edges_[e].path == path) out.push_back(names_[e].rel);
        return out;
    }

    // The objects reached from the root documents along `path` (then `last`
    // when given): a member holding a list continues with its elements,
    // members that are missing end that branch.
    std::vector<Node> collect(Doc& root, const std::vector<Name>& path, const Name* last) {
        std::vector<Node> current;
        const Node list = io_.node(root);
        const std::size_t n = io_.size(list);
        current.reserve(n);
        for (std::size_t i = 0; i < n; ++i) current.push_back(io_.at(list, i));
        std::vector<Node> next;
        auto step = [&](const Name& seg) {
            next.clear();
            for (Node r : current) {
                if (!io_.is_object(r)) continue;
                const Node m = io_.find(r, seg);
                if (!m) continue;
                if (io_.is_list(m)) {
                    for (std::size_t i = 0, k = io_.size(m); i < k; ++i) next.push_back(io_.at(m, i));
                } else {
                    next.push_back(m);
                }
            }
            current.swap(next);
        };
        for (const Name& seg : path) step(seg);
        if (last) step(*last);
        std::erase_if(current, [&](Node r) { return !io_.is_object(r); });
        return current;
    }

    Group& group(Key&& key) {
        auto [it, fresh] = group_of_.try_emplace(std::move(key), static_cast<std::uint32_t>(groups_.size()));
        if (fresh) groups_.emplace_back();
        return groups_[it->second];
    }

    // Groups the related rows by the keys of their foreign member: every
    // element of a non-empty array (a row is filed once per distinct key),
    // else the value itself. Rows are read in the policy's order; a group
    // then puts its rows in row order.
    void index(std::size_t unit, bool one, const Names& n) {
        group_of_.clear();
        groups_.clear();
        group_of_.reserve(io_.rows(unit) / 4 + 16);
        io_.visit(unit, [&](Row row, std::uint32_t i) {
            const Val v = io_.member(row, n.foreign);
            const std::size_t count = io_.elements(v);
            if (count > 1) {
                // The size is read again at every step: a policy's key may
                // run host code that changes the array.
                for (std::size_t k = 0; k < io_.elements(v); ++k) {
                    Group& g = group(io_.key(io_.element(v, k)));
                    if (g.entries.empty() || g.entries.back().row != i) g.entries.push_back({i, Copy{}});
                }
                return;
            }
            Val first{};  // the element of a one-element array
            if (count == 1) first = io_.element(v, 0);
            Group& g = group(io_.key(count == 1 ? first : v));
            // A one-edge attaches only the first row of a group, so only the
            // earliest row seen so far keeps its copy.
            const bool copy_now = !one || i < g.first;
            if (one && copy_now) {
                if (g.first != kNone) g.entries[g.first_at].copy = Copy{};
                g.first = i;
                g.first_at = g.entries.size();
            }
            g.entries.push_back({i, copy_now ? io_.copy(row, n.below) : Copy{}});
        });
        auto by_row = [](const Entry& a, const Entry& b) { return a.row < b.row; };
        for (Group& g : groups_)
            if (!std::is_sorted(g.entries.begin(), g.entries.end(), by_row))
                std::sort(g.entries.begin(), g.entries.end(), by_row);
    }

    // The rows a parent meets: those of its local member's key, or for a
    // non-empty array the rows of all its elements' keys, in row order, each
    // once (put at the end of merged_).
    Match match(Node p, const Names& n) {
        const Val v = io_.member(p, n.local);
        Match m;
        if (io_.elements(v) == 0) {
            if (auto it = group_of_.find(io_.key(v)); it != group_of_.end()) m.group = it->second;
            return m;
        }
        found_.clear();
        for (std::size_t k = 0; k < io_.elements(v); ++k)
            if (auto it = group_of_.find(io_.key(io_.element(v, k))); it != group_of_.end()) found_.push_back(it->second);
        std::sort(found_.begin(), found_.end());
        found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
        if (found_.size() == 1) {
            m.group = found_[0];
        } else if (found_.size() > 1) {
            m.begin = merged_.size();
            for (std::uint32_t g : found_)
                for (const Entry& e : groups_[g].entries) merged_.push_back(e.row);
            const auto first = merged_.begin() + static_cast<std::ptrdiff_t>(m.begin);
            std::sort(first, merged_.end());
            merged_.erase(std::unique(first, merged_.end()), merged_.end());
            m.end = merged_.size();
        }
        return m;
    }

    // Counts the parents each row goes to, so that the last of them can
    // receive the row itself and only the others copies: a plain one-parent
    // join then moves every row once and copies none.
    void count_uses(std::size_t unit, bool one) {
        uses_.assign(io_.rows(unit), 0);
        for (const Match& m : matches_) {
            if (m.group != kNone) {
                const auto& entries = groups_[m.group].entries;
                if (one) ++uses_[entries.front().row];
                else for (const Entry& e : entries) ++uses_[e.row];
            } else if (m.end > m.begin) {
                if (one) ++uses_[merged_[m.begin]];
                else for (std::size_t j = m.begin; j < m.end; ++j) ++uses_[merged_[j]];
            }
        }
    }

    // Attaches a parent's rows: the first of them (or null) for a one-edge,
    // all of them in a list otherwise. With `moves`, a row's last use takes
    // the row itself.
    void attach(Node p, const Match& m, std::size_t unit, bool one, const Names& n, bool moves) {
        auto take = [&](std::uint32_t r, Copy* early) {
            const bool last = Io::kMovesRows && moves && --uses_[r] == 0;
            return io_.take(unit, r, early, n.below, last);
        };
        Group* g = m.group != kNone ? &groups_[m.group] : nullptr;
        const std::size_t count = g ? g->entries.size() : m.end - m.begin;
        if (one) {
            io_.attach(p, n.rel,
                       g           ? take(g->entries[0].row, &g->entries[0].copy)
                       : count > 0 ? take(merged_[m.begin], nullptr)
                                   : io_.null());
            return;
        }
        Doc list = io_.list(count);
        for (std::size_t j = 0; j < count; ++j)
            io_.set(list, j, g ? take(g->entries[j].row, &g->entries[j].copy) : take(merged_[m.begin + j], nullptr));
        io_.attach(p, n.rel, std::move(list));
    }

    void join(Doc& root, std::size_t e) {
        const Edge& edge = edges_[e];
        const Names& n = names_[e];
        const std::size_t unit = edge.unit;
        // Once no later edge reads the unit, its rows may go into the documents.
        const bool last_read = --reads_[unit] == 0;
        index(unit, edge.one, n);
        parents_ = collect(root, n.path, nullptr);
        merged_.clear();
        if (Io::kMovesRows && last_read) {
            // Every parent's rows are known before the first is attached.
            matches_.clear();
            for (Node p : parents_) matches_.push_back(match(p, n));
            count_uses(unit, edge.one);
            for (std::size_t i = 0; i < parents_.size(); ++i) attach(parents_[i], matches_[i], unit, edge.one, n, true);
            return;
        }
        for (Node p : parents_) {
            attach(p, match(p, n), unit, edge.one, n, false);
            merged_.clear();
        }
    }

    Io& io_;
    const std::vector<Edge>& edges_;
    std::vector<Names> names_;
    std::vector<std::size_t> reads_;  // per unit: the edges still to read it
    std::unordered_map<Key, std::uint32_t, typename Io::KeyHash> group_of_;
    std::vector<Group> groups_;
    std::vector<Node> parents_;
    std::vector<Match> matches_;
    std::vector<std::uint32_t> merged_;
    std::vector<std::uint32_t> found_;
    std::vector<std::uint32_t> uses_;
};

}  // namespace kelvara::federation::merge
