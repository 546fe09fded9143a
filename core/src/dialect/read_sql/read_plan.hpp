// The typed read plan: what one read statement selects, joins, groups,
// filters, orders and pages, decided once by bind() from the planned
// command and read by the SQL writers, which never look at the pipeline.
//
// Everything here is already checked: every field named maps to a column
// of its model, every join and computed aggregate has a registered target,
// every shape SQL cannot express was refused by bind(). Conditions stay the
// document filters they are (the filter translator writes them), but the
// relation-filter keys in them are resolved to the filters they stand for.
#pragma once

#include "dialect/aggregate_sql.hpp"
#include "dialect/present.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvara::dialect::read_sql {

// A table to read: its model, and the namespace it is read in ("" for
// none).
struct Table {
    const schema::Schema* schema = nullptr;
    std::string ns;
};

// What a read takes the table's rows from: its SQL name, qualified by its
// namespace, or the derived table that shows a table Kelvara did not make
// as one of its own (present_marker::read_source).
inline std::string table_sql(const Dialect& d, const Table& t) {
    return present_marker::read_source(d, *t.schema, qualified_table(d, t.ns.empty() ? nullptr : &t.ns, t.schema->collection));
}

// OFFSET / LIMIT of the statement (or of a join's window).
struct Page {
    std::int64_t skip = 0;
    std::optional<std::int64_t> limit;
    bool any() const { return skip > 0 || limit.has_value(); }
};

// A computed aggregate: the value of one aggregate over a relation's rows,
// joined to each row of its owner (the root or a join) from a subquery
// grouped by the relation's key.
struct ComputedAggregate {
    std::string name;              // the computed field
    Table target;
    std::string local_column;      // on the owner
    std::string foreign_column;    // on the related rows
    AggFn fn = AggFn::CountAll;
    std::string field;             // the aggregated field of the target ("" for a count)
    std::string column;            // its column
    std::optional<Json> condition; // row restrictions of the related rows
    bool output = true;            // the projection keeps the value
    bool indexed = false;          // the foreign column is indexed: rows can be counted per owner
};

// A child sort key of a join: a column of the join's own rows, or of a
// to-one join nested in it (`via`).
struct ChildSort {
    std::optional<std::size_t> via;  // index of that nested join
    std::string column;
    bool descending = false;
};

// One relation read as a LEFT JOIN. A to-many join multiplies its owner's
// rows; the row shape folds them back into arrays.
struct Join {
    std::optional<std::size_t> parent;  // index of the owning join; none: the root
    std::string as;                     // the relation as the caller named it (messages)
    Table target;
    std::string local_column;           // on the owner
    std::string foreign_column;         // on the related rows
    bool local_ids = false;             // the owner's column is an array of ids: a row joins one element
    bool one = false;                   // a to-one relation
    std::vector<std::string> path;      // document path of the related rows
    std::vector<bool> ones;             // per depth of the path: that relation is to-one
    std::optional<Json> condition;      // which related rows may be read
    std::vector<ChildSort> sort;        // the related rows' own order (ties by id)
    Page page;                          // per owner: a window over the related rows
    bool indexed = false;               // the foreign column is indexed: a page can be read per owner
    std::vector<std::string> fields;    // the selected fields of the related rows ("_id" first)
    std::vector<ComputedAggregate> computes;
    bool windowed() const { return page.any(); }
};

// A relation filter: a root row passes when the aggregates of its related
// rows (those matching `condition` and having a related row for each
// nested filter) pass `having`; written as [NOT] EXISTS.
struct NestedFilter {
    Table target;
    std::string local_column;        // on the related rows
    std::string foreign_column;      // on the nested rows
    std::optional<Json> condition;
};

struct FilterAggregate {
    std::string name;   // the name `having` uses
    AggFn fn = AggFn::CountAll;
    std::string field;  // of the related model ("" for a count of rows)
    std::string column;
};

struct RelationFilter {
    std::string relation;            // for messages
    Table target;
    std::string local_column;        // on the root
    std::string foreign_column;      // on the related rows
    std::optional<Json> condition;
    std::vector<NestedFilter> nested;
    std::vector<FilterAggregate> aggregates;
    Json having;
    // A parent without related rows is judged too: the subquery aggregates
    // without GROUP BY, so the empty group yields a row.
    bool judges_empty = false;
};

// Where a root condition names a relation filter: the condition key, the
// filter it stands for, and whether the root passes when the filter does not.
struct FilterUse {
    std::size_t filter = 0;
    bool negated = false;
};

// One key of the root order.
struct RootSort {
    enum class Kind : unsigned char {
        Column,    // a plain column of the root
        JsonPath,  // a scalar inside a JSON column of the root
        Compute,   // a root computed aggregate's value
        Joined,    // a column of a join under the root
    };
    Kind kind = Kind::Column;
    std::string column;
    std::vector<std::string> segments;  // JsonPath
    std::size_t index = 0;              // Compute: the aggregate; Joined: the join
    bool descending = false;
};

// A find, count or ungrouped aggregate: one SELECT over the root table.
struct Select {
    Table root;
    bool count = false;                // SELECT COUNT(*) only
    std::vector<std::string> fields;   // selected root fields, "_id" first unless excluded
    std::vector<Join> joins;           // owners come before what they own
    std::vector<ComputedAggregate> computes;
    std::vector<RelationFilter> filters;
    std::map<std::string, FilterUse, std::less<>> filter_keys;
    std::vector<Json> conditions;      // root conditions, all of which hold
    std::vector<RootSort> order;
    Page page;
};

// A grouped aggregate: one SELECT with GROUP BY.
struct GroupJoin {
    std::string relation;              // also names the alias
    Table target;
    std::string local_column;
    std::string foreign_column;
    std::optional<Json> condition;
};

struct GroupKey {
    std::vector<std::string> path;     // in the output row
    std::optional<std::size_t> join;   // a column of that to-one join; none: of the root
    std::string column;
    bool is_bool = false;               // the key's declared type, as its row column reads it
    bool is_int = false;
    bool is_float = false;
    bool output = true;
};

struct GroupAggregate {
    std::string name;                  // the output field
    AggFn fn = AggFn::CountAll;
    std::string field;                 // of the root model ("" for a count of rows)
    std::string column;
    bool output = true;
};

// A name of the grouped row: key `index` or aggregate `index`.
struct GroupRef {
    bool key = true;
    std::size_t index = 0;
};

struct GroupSort {
    GroupRef ref;
    bool descending = false;
};

struct Group {
    Table root;
    std::vector<GroupJoin> joins;
    std::vector<GroupKey> keys;
    std::vector<GroupAggregate> aggregates;
    std::vector<Json> conditions;      // before grouping
    std::optional<Json> having;        // after grouping, over the names of `names`
    std::map<std::string, GroupRef, std::less<>> names;
    std::vector<GroupSort> order;
    Page page;
};

using ReadPlan = std::variant<Select, Group>;

}  // namespace kelvara::dialect::read_sql
