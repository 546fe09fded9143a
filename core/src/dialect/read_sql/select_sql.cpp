// Writing a Select in text order (select list, joins, WHERE, ORDER BY,
// LIMIT/OFFSET), so that the builder numbers the values as they appear.
//
// Choices that keep the SQL answer equal to the document database's, and
// fast:
// - every joined table contributes its "_id" and its present marker, so
//   children are merged by id at every depth and a stored null of a child
//   is told from an absent field; a marker is read only in rows where a
//   selected value is NULL, the one case where restore_rows consults it
//   (the id of a table of Kelvara's layout is its key, never NULL);
// - when the host finishes the documents (a NodePlan is given), what
//   finishing overwrites or drops is not read: the marker is not tested for
//   fields that finishing gives their default either way (a stored null and
//   an absent field end alike), and a child's "_id" that finishing drops is
//   not selected where each row holds at most one such child, so nothing
//   needs it to tell children apart;
// - children are ordered by their lookup's sort (or window position) after
//   the root's own order, because row order is the order restore_rows keeps;
// - a window ranks only the related rows of the parents that pass the root
//   condition (a semi-join against them inside the windowed subquery) and
//   names the columns it needs: no engine pushes the outer join into a
//   window, so ranking every row of the related table is the cost otherwise.
//   Computed aggregates at the root are confined the same way.
#include "dialect/read_sql/select_sql.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "dialect/present.hpp"
#include "dialect/read_sql/relation_filter_sql.hpp"
#include "dialect/stmt_builder.hpp"
#include "format/command.hpp"

#include <algorithm>

namespace kelvara::dialect::read_sql {

namespace {

constexpr std::string_view kRowNumber = "__rn";
constexpr std::string_view kFk = "fk";
constexpr std::string_view kValue = "v";

std::string join_alias(std::size_t n) { return "r" + std::to_string(n); }
std::string compute_alias(std::size_t m) { return "a" + std::to_string(m); }

using computes::run::sync::NodePlan;

// The default finishing gives `field` when it is null or absent (null: none).
const Json* default_of(const NodePlan* level, std::string_view field) {
    if (!level) return nullptr;
    for (const auto* p : level->defaults())
        if (p->first == field) return &p->second;
    return nullptr;
}

bool defaulted(const NodePlan* level, std::string_view field) { return default_of(level, field) != nullptr; }

// What finishing does at the level of a join: its plan (null when unknown)
// and whether the children's ids stay.
struct JoinFinish {
    const NodePlan* plan = nullptr;
    bool keep_id = true;
};

JoinFinish join_finish(const NodePlan* root, const std::vector<std::string>& path) {
    JoinFinish out{root, true};
    for (const std::string& name : path) {
        if (!out.plan) return {};
        const NodePlan* next = nullptr;
        for (std::size_t i = 0; i < out.plan->child_count() && !next; ++i) {
            const NodePlan::ChildView c = out.plan->child(i);
            if (c.name == name) {
                next = c.plan;
                out.keep_id = c.keep_id;
            }
        }
        if (!next) return {};
        out.plan = next;
    }
    return out;
}

class SelectWriter {
public:
    SelectWriter(const Dialect& d, const Select& s, std::vector<std::string>& warnings, const NodePlan* finish)
        : d_(d), s_(s), b_(d, &warnings), filters_(d, s), finish_(finish) {
        for (std::size_t n = 0; n < s_.joins.size(); ++n) {
            const JoinFinish f = finish_ ? join_finish(finish_, s_.joins[n].path) : JoinFinish{};
            join_finish_.push_back(f);
            drop_id_.push_back(f.plan && !f.keep_id && single_child_rows(n));
        }
    }

    SqlStmt write() {
        if (s_.count) return finish("SELECT COUNT(*) FROM " + root_from() + where());
        for (const std::string& name : s_.fields) root_field(name);
        for (std::size_t n = 0; n < s_.joins.size(); ++n) join_items(n);
        for (std::size_t m = 0; m < s_.computes.size(); ++m)
            if (s_.computes[m].output) {
                item(compute_value(s_.computes[m], compute_alias(m), "t") + " AS " + quote_ident(d_, s_.computes[m].name));
                RowCol col = RowCol::scalar(s_.computes[m].name, {s_.computes[m].name});
                col.always = true;
                shape_.columns.push_back(std::move(col));
            }
        // Without a value to explain, the root's marker has no use: a root
        // row is a document whatever it holds.
        if (!root_values_.empty()) {
            if (std::none_of(shape_.columns.begin(), shape_.columns.end(),
                             [](const RowCol& c) { return c.alias == present_marker::kColumn; }))
                item(marker_value("t", root_values_) + " AS " + std::string(present_marker::kColumn));
            shape_.present = std::string(present_marker::kColumn);
        }

        std::string text = "SELECT " + items_ + " FROM " + root_from();
        for (std::size_t n = 0; n < s_.joins.size(); ++n) text += join_from(n);
        for (std::size_t m = 0; m < s_.computes.size(); ++m)
            text += compute_from(s_.computes[m], "t", compute_alias(m), true);
        text += where();
        std::vector<std::string> order = root_order();
        if (!child_order_.empty()) {
            // Keeps each document's rows together and in child order.
            order.push_back(id_order("t"));
            order.insert(order.end(), child_order_.begin(), child_order_.end());
        }
        for (std::size_t i = 0; i < order.size(); ++i) text += (i ? ", " : " ORDER BY ") + order[i];
        text += b_.limit_offset(s_.page.limit, s_.page.skip);
        SqlStmt stmt = finish(std::move(text));
        // Without joins no row is repeated: the fold need not group rows by id.
        shape_.row_per_document = s_.joins.empty();
        stmt.row_shape = std::move(shape_);
        return stmt;
    }

private:
    SqlStmt finish(std::string text) {
        SqlStmt stmt;
        stmt.text = std::move(text);
        stmt.params = b_.take_params();
        stmt.row_shape = RowShape{};
        return stmt;
    }

    std::string root_from() const { return table_sql(d_, s_.root) + " t"; }

    // The root conditions, all of which must hold ("" for none).
    std::string root_condition() {
        std::string out;
        for (const Json& c : s_.conditions) {
            std::string w = b_.condition(c, "t", col_fn(*s_.root.schema), &filters_);
            if (!w.empty()) out += (out.empty() ? "" : " AND ") + w;
        }
        return out;
    }

    std::string where() {
        std::string w = root_condition();
        return w.empty() ? w : " WHERE " + w;
    }

    bool root_filtered() const {
        return std::any_of(s_.conditions.begin(), s_.conditions.end(), [](const Json& c) {
            return !(c.is_null() || (c.is_object() && c.empty()));
        });
    }

    // "{column} IN (the owning root rows' keys)" for a related table read
    // under alias "c", or "" when every root row passes.
    std::string root_semi_join(const std::string& foreign, const std::string& local) {
        if (!root_filtered()) return {};
        const std::string w = root_condition();
        if (w.empty()) return {};
        return "c." + quote_ident(d_, foreign) + " IN (SELECT t." + quote_ident(d_, local) + " FROM " + root_from() +
               " WHERE " + w + ")";
    }

    // Ids and row numbers are never null where their order matters (a null
    // child id is the single row of a childless parent), so they carry no
    // nulls clause, which lets PostgreSQL reuse the order of a merge join.
    std::string id_order(std::string_view alias) const {
        return std::string(alias) + "." + quote_ident(d_, format::kId) + " ASC";
    }

    void item(std::string text) {
        if (!items_.empty()) items_ += ", ";
        items_ += std::move(text);
    }

    // The present marker of the row under `alias`, read only where one of
    // `tested` is NULL: restore_rows consults it for nothing else (a value
    // that is not NULL is written whatever the marker lists), and making its
    // text for every row costs the engine and the driver more than the test.
    std::string marker_value(const std::string& alias, const std::vector<std::string>& tested) const {
        const std::string marker = alias + "." + std::string(present_marker::kColumn);
        if (tested.empty()) return marker;
        std::string out = "CASE WHEN ";
        for (std::size_t i = 0; i < tested.size(); ++i) out += (i ? " OR " : "") + tested[i] + " IS NULL";
        return out + " THEN " + marker + " END";
    }

    // Whether the marker must explain a NULL of `field` at a level that
    // finishing treats as `finish` (null: not finished). It need not where
    // finishing gives the field its default either way, nor for the id of a
    // table of Kelvara's layout, its key, which every row holds.
    static bool explains(const schema::Schema& schema, const NodePlan* finish, std::string_view field) {
        if (field == format::kId && schema.id_column == format::kId && schema.present_marker) return false;
        return !defaulted(finish, field);
    }

    // How join n reads its marker.
    enum class MarkerUse : unsigned char {
        None,        // not at all: a selected id tells that a child is there, no NULL needs explaining
        Explains,    // where a value it explains is NULL
        Existence,   // only to tell that a child whose values are all NULL is there
        Always,      // every row (nothing else is selected)
    };
    MarkerUse marker_use(std::size_t n) const {
        const Join& j = s_.joins[n];
        const NodePlan* finish = join_finish_[n].plan;
        bool any = false, id = false;
        for (const std::string& field : j.fields) {
            if (field == format::kId && drop_id_[n]) continue;
            if (explains(*j.target.schema, finish, field)) return MarkerUse::Explains;
            any = true;
            id = id || field == format::kId;
        }
        if (!any) return MarkerUse::Always;
        // Without an id, every value is one finishing defaults.
        return id ? MarkerUse::None : MarkerUse::Existence;
    }

    // Each row holds its own child of join n, so its children need no id to
    // be told apart: the statement's only join (another join could repeat a
    // child over several rows, a to-one join with several matches included).
    bool single_child_rows(std::size_t n) const { return n == 0 && s_.joins.size() == 1; }

    // One root field as a find selects it.
    void root_field(const std::string& name) {
        const schema::Schema& schema = *s_.root.schema;
        const ColumnRef ref = field_column_ref(schema, name);
        const std::string column = "t." + quote_ident(d_, ref.name);
        const bool tested = explains(schema, finish_, name);
        switch (ref.kind) {
            case ColumnRef::Kind::Plain: {
                item(column);
                if (tested) root_values_.push_back(column);
                RowCol c = RowCol::scalar(name, {name});
                c.bool_ = field_is_bool(schema, name);
                c.int_ = field_is_int(schema, name);
                c.float_ = field_is_float(schema, name);
                shape_.columns.push_back(std::move(c));
                break;
            }
            case ColumnRef::Kind::JsonWhole: {
                item(column);
                if (tested) root_values_.push_back(column);
                RowCol c = RowCol::scalar(name, {name});
                c.json = true;
                shape_.columns.push_back(std::move(c));
                break;
            }
            case ColumnRef::Kind::JsonPath: {
                std::string alias = name;
                std::replace(alias.begin(), alias.end(), '.', '_');
                // The value's JSON text, not its scalar text: a number stays a
                // number and a stored null is told from a missing key.
                const std::string value = json_extract_json(d_, column, ref.segments);
                item(value + " AS " + quote_ident(d_, alias));
                if (tested) root_values_.push_back(value);
                std::vector<std::string> path{ref.name};
                path.insert(path.end(), ref.segments.begin(), ref.segments.end());
                RowCol c = RowCol::scalar(std::move(alias), std::move(path));
                c.json = true;
                shape_.columns.push_back(std::move(c));
                break;
            }
        }
    }

    // The select items and row columns of join n: its fields, computed
    // aggregates, then its present marker.
    void join_items(std::size_t n) {
        const Join& j = s_.joins[n];
        const schema::Schema& target = *j.target.schema;
        const std::string alias = join_alias(n);
        const NodePlan* finish = join_finish_[n].plan;
        std::size_t i = 0;
        std::vector<std::string> values;  // the fields' values
        std::vector<std::string> tested;  // those whose NULL the marker explains
        auto column = [&](const std::string& name, std::string value, RowCol c) {
            c.alias = StmtBuilder::column_alias(j.as + "_" + std::to_string(n) + "_" + name,
                                                alias + "_c" + std::to_string(i++));
            item(std::move(value) + " AS " + quote_ident(d_, c.alias));
            c.path = j.path;
            c.path.push_back(name);
            c.is_array = true;
            c.one = j.ones.front();
            c.ones = j.ones;
            shape_.columns.push_back(std::move(c));
        };
        const MarkerUse use = marker_use(n);
        const std::optional<std::string> carrier = use == MarkerUse::Existence ? existence_carrier(n) : std::nullopt;
        for (const std::string& field : j.fields) {
            if (field == format::kId && drop_id_[n]) continue;
            RowCol c;
            c.bool_ = field_is_bool(target, field);
            c.int_ = field_is_int(target, field);
            c.float_ = field_is_float(target, field);
            const schema::FieldDef* def = target.field(field);
            c.json = def != nullptr && (def->type == "array" || def->type == "object");
            values.push_back(alias + "." + quote_ident(d_, field));
            if (explains(target, finish, field)) tested.push_back(values.back());
            std::string value = values.back();
            if (carrier && field == *carrier) {
                // A child that is there has this value: its default where it
                // is NULL, as finishing would make it.
                const Json* fallback = default_of(finish, field);
                value = "CASE WHEN " + value + " IS NULL AND " + alias + "." + quote_ident(d_, j.foreign_column) +
                        " IS NOT NULL THEN " + b_.bind(*fallback) + " ELSE " + value + " END";
            }
            column(field, std::move(value), std::move(c));
        }
        for (std::size_t m = 0; m < j.computes.size(); ++m) {
            const ComputedAggregate& c = j.computes[m];
            if (!c.output) continue;
            std::string value = compute_value(c, alias + compute_alias(m), alias);
            // A parent without children has no child row to carry a value.
            if (c.fn == AggFn::CountAll)
                value = "CASE WHEN " + alias + "." + quote_ident(d_, format::kId) + " IS NULL THEN NULL ELSE " + value +
                        " END";
            RowCol col;
            col.always = true;
            column(c.name, std::move(value), std::move(col));
        }
        RowCol marker;
        marker.marker = true;
        switch (carrier ? MarkerUse::None : use) {
            case MarkerUse::None: break;
            case MarkerUse::Explains:
            case MarkerUse::Always:
                column(std::string(present_marker::kColumn), marker_value(alias, tested), std::move(marker));
                break;
            case MarkerUse::Existence: {
                // Finishing defaults every value, so what the marker lists
                // does not matter: any marker text tells that a child whose
                // values are all NULL is there, an empty one here.
                std::string test;
                for (const std::string& v : values) test += v + " IS NULL AND ";
                column(std::string(present_marker::kColumn),
                       "CASE WHEN " + test + alias + "." + quote_ident(d_, j.foreign_column) + " IS NOT NULL THEN " +
                           string_literal(d_, ",,") + " END",
                       std::move(marker));
                break;
            }
        }
    }

    // Where finishing defaults every selected value of join n's children,
    // one value can tell that a child is there in place of a marker column
    // (a column costs the engine and the driver more than an expression):
    // the first plain field whose default is a string or a number, written
    // as that default where the child's value is NULL.
    std::optional<std::string> existence_carrier(std::size_t n) const {
        const Join& j = s_.joins[n];
        for (const std::string& field : j.fields) {
            if (field == format::kId) continue;
            const Json* fallback = default_of(join_finish_[n].plan, field);
            const schema::FieldDef* def = j.target.schema->field(field);
            if (fallback == nullptr || def == nullptr || def->type == "array" || def->type == "object" ||
                field_is_bool(*j.target.schema, field))
                continue;
            if (fallback->is_string() || (fallback->is_number() && (field_is_int(*j.target.schema, field) ||
                                                                     field_is_float(*j.target.schema, field))))
                return field;
        }
        return std::nullopt;
    }

    // Join n's rows read its marker column.
    bool reads_marker(std::size_t n) const {
        const MarkerUse use = marker_use(n);
        return use == MarkerUse::Explains || use == MarkerUse::Always;
    }

    // The columns of join n that leave its windowed subquery: what the
    // select list, the ON clauses and the orders outside it read.
    std::vector<std::string> window_columns(std::size_t n) const {
        const Join& j = s_.joins[n];
        std::vector<std::string> out;
        auto need = [&](const std::string& c) {
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        };
        for (const std::string& f : j.fields)
            if (f != format::kId || !drop_id_[n]) need(f);
        // A count's value is NULL where the id is (a parent without children).
        if (!drop_id_[n] || !j.computes.empty()) need(std::string(format::kId));
        need(j.foreign_column);
        for (const Join& k : s_.joins) {
            if (k.parent == n) need(k.local_column);
            for (const ChildSort& cs : k.sort)
                if (cs.via == n) need(cs.column);
        }
        for (const ComputedAggregate& c : j.computes) need(c.local_column);
        for (const RootSort& r : s_.order)
            if (r.kind == RootSort::Kind::Joined && r.index == n) need(r.column);
        return out;
    }

    std::string join_from(std::size_t n) {
        const Join& j = s_.joins[n];
        const schema::Schema& target = *j.target.schema;
        const std::string alias = join_alias(n);
        const std::string on_parent =
            (j.parent ? join_alias(*j.parent) : std::string("t")) + "." + quote_ident(d_, j.local_column);
        const std::string child_key = alias + "." + quote_ident(d_, j.foreign_column);
        std::string out;
        if (!j.windowed()) {
            const std::string on =
                j.local_ids ? filter::json_field::array_holds_column(d_, on_parent, child_key,
                                                                     field_column_ref(target, j.foreign_column).scalar,
                                                                     "__j" + std::to_string(n))
                            : child_key + " = " + on_parent;
            out = " LEFT JOIN " + table_sql(d_, j.target) + " " + alias + " ON " + on;
            if (j.condition) {
                const std::string w = b_.condition(*j.condition, alias, col_fn(target));
                if (!w.empty()) out += " AND " + w;
            }
            for (const ChildSort& cs : j.sort)
                child_order_.push_back(order_item(
                    d_, (cs.via ? join_alias(*cs.via) : alias) + "." + quote_ident(d_, cs.column), cs.descending));
            // Equal sort keys (or none) keep the children in id order.
            child_order_.push_back(id_order(alias));
        } else if (j.indexed && d_.indexed_parent_page != ParentPage::Window) {
            out = indexed_page(n, on_parent);
        } else {
            const std::string order = page_order(j);
            const std::string columns = page_columns(n);
            std::vector<std::string> where;
            if (!j.parent) {
                if (std::string semi = root_semi_join(j.foreign_column, j.local_column); !semi.empty())
                    where.push_back(std::move(semi));
            }
            if (j.condition) {
                std::string w = b_.condition(*j.condition, "c", col_fn(target));
                if (!w.empty()) where.push_back(std::move(w));
            }
            std::string inner = "SELECT " + columns + ", ROW_NUMBER() OVER (PARTITION BY c." +
                                quote_ident(d_, j.foreign_column) + " ORDER BY " + order + ") AS " +
                                quote_ident(d_, kRowNumber) + " FROM " + table_sql(d_, j.target) + " c";
            for (std::size_t i = 0; i < where.size(); ++i) inner += (i ? " AND " : " WHERE ") + where[i];
            const std::string rn = "w." + quote_ident(d_, kRowNumber);
            std::string bounds;
            if (j.page.skip > 0) bounds = rn + " > " + std::to_string(j.page.skip);
            if (j.page.limit)
                bounds += (bounds.empty() ? "" : " AND ") + rn + " <= " + std::to_string(j.page.skip + *j.page.limit);
            const std::string source =
                bounds.empty() ? "(" + inner + ")" : "(SELECT * FROM (" + inner + ") w WHERE " + bounds + ")";
            out = " LEFT JOIN " + source + " " + alias + " ON " + alias + "." + quote_ident(d_, j.foreign_column) +
                  " = " + on_parent;
            child_order_.push_back(alias + "." + quote_ident(d_, kRowNumber) + " ASC");
        }
        for (std::size_t m = 0; m < j.computes.size(); ++m)
            out += compute_from(j.computes[m], alias, alias + compute_alias(m), false);
        return out;
    }

    // The order of join n's related rows within a page, under alias "c".
    std::string page_order(const Join& j) const {
        std::string order;
        for (const ChildSort& cs : j.sort)
            order += (order.empty() ? "" : ", ") + order_item(d_, "c." + quote_ident(d_, cs.column), cs.descending);
        // The id breaks ties, so equal sort keys page the same way every time.
        return order + (order.empty() ? "" : ", ") + id_order("c");
    }

    // The select list of a subquery that pages join n's related rows.
    std::string page_columns(std::size_t n) const {
        std::string columns;
        for (const std::string& c : window_columns(n))
            columns += (columns.empty() ? "" : ", ") + ("c." + quote_ident(d_, c));
        if (reads_marker(n)) columns += ", c." + std::string(present_marker::kColumn);
        return columns;
    }

    // Join n's page read per owner row, which the index on the foreign
    // column finds: each owner's related rows are sought and sorted on
    // their own, where a window would sort the whole table (or, under a
    // root condition, every row of the owners that pass it).
    std::string indexed_page(std::size_t n, const std::string& on_parent) {
        const Join& j = s_.joins[n];
        const schema::Schema& target = *j.target.schema;
        const std::string alias = join_alias(n);
        const std::string table = table_sql(d_, j.target);
        const std::string order = page_order(j);
        std::string where = "c." + quote_ident(d_, j.foreign_column) + " = " + on_parent;
        if (j.condition) {
            const std::string w = b_.condition(*j.condition, "c", col_fn(target));
            if (!w.empty()) where += " AND " + w;
        }
        const std::string id = quote_ident(d_, format::kId);
        if (d_.indexed_parent_page == ParentPage::Lateral) {
            const std::string head = "SELECT " + page_columns(n) + ", ROW_NUMBER() OVER (ORDER BY " + order + ") AS " +
                                     quote_ident(d_, kRowNumber) + " FROM " + table + " c WHERE " + where;
            const std::string page = b_.limit_offset(j.page.limit, j.page.skip);
            child_order_.push_back(alias + "." + quote_ident(d_, kRowNumber) + " ASC");
            return " LEFT JOIN LATERAL (" + head + " ORDER BY " + order + page + ") " + alias + " ON TRUE";
        }
        // The page's ids pick the joined rows; their order is the page's.
        const std::string keys =
            "SELECT c." + id + " FROM " + table + " c WHERE " + where + " ORDER BY " + order +
            b_.limit_offset(j.page.limit, j.page.skip);
        for (const ChildSort& cs : j.sort)
            child_order_.push_back(order_item(d_, alias + "." + quote_ident(d_, cs.column), cs.descending));
        child_order_.push_back(id_order(alias));
        return " LEFT JOIN " + table + " " + alias + " ON " + alias + "." + id + " IN (" + keys + ")";
    }

    // The value of a computed aggregate joined under `alias`: a count over
    // no rows is 0; the other aggregates are null there, as the pipeline's
    // own "$cond" makes them.
    std::string compute_value(const ComputedAggregate& c, const std::string& alias, const std::string& owner) {
        if (counted_per_owner(c)) {
            std::string where = "c." + quote_ident(d_, c.foreign_column) + " = " + owner + "." + quote_ident(d_, c.local_column);
            if (c.condition) {
                const std::string w = b_.condition(*c.condition, "c", col_fn(*c.target.schema));
                if (!w.empty()) where += " AND " + w;
            }
            return "(SELECT COUNT(*) FROM " + table_sql(d_, c.target) + " c WHERE " + where + ")";
        }
        const std::string value = alias + "." + quote_ident(d_, kValue);
        return c.fn == AggFn::CountAll ? "COALESCE(" + value + ", 0)" : value;
    }

    // A count whose related rows an index finds per owner, where the
    // dialect counts an index range faster than it groups the table: a
    // correlated subquery in place of the grouped join.
    bool counted_per_owner(const ComputedAggregate& c) const {
        return c.fn == AggFn::CountAll && c.indexed && d_.indexed_count_per_owner;
    }

    // One computed aggregate: a LEFT JOIN over a subquery grouped by the
    // related rows' key, on the rows of its owner (`owner` is "t" or a join).
    std::string compute_from(const ComputedAggregate& c, const std::string& owner, const std::string& alias,
                             bool at_root) {
        if (counted_per_owner(c)) return {};
        const schema::Schema& target = *c.target.schema;
        std::string expr = aggregate_sql(d_, c.fn, "c." + quote_ident(d_, c.column), target, c.field);
        std::vector<std::string> where;
        if (at_root)
            if (std::string semi = root_semi_join(c.foreign_column, c.local_column); !semi.empty())
                where.push_back(std::move(semi));
        if (c.condition) {
            std::string w = b_.condition(*c.condition, "c", col_fn(target));
            if (!w.empty()) where.push_back(std::move(w));
        }
        std::string sub = "SELECT c." + quote_ident(d_, c.foreign_column) + " AS " + quote_ident(d_, kFk) + ", " +
                          expr + " AS " + quote_ident(d_, kValue) + " FROM " + table_sql(d_, c.target) + " c";
        for (std::size_t i = 0; i < where.size(); ++i) sub += (i ? " AND " : " WHERE ") + where[i];
        sub += " GROUP BY c." + quote_ident(d_, c.foreign_column);
        return " LEFT JOIN (" + sub + ") " + alias + " ON " + alias + "." + quote_ident(d_, kFk) + " = " + owner + "." +
               quote_ident(d_, c.local_column);
    }

    std::vector<std::string> root_order() {
        std::vector<std::string> out;
        for (const RootSort& r : s_.order) {
            std::string expr;
            switch (r.kind) {
                case RootSort::Kind::Column: expr = "t." + quote_ident(d_, r.column); break;
                case RootSort::Kind::JsonPath:
                    expr = json_extract_scalar(d_, "t." + quote_ident(d_, r.column), r.segments);
                    break;
                case RootSort::Kind::Compute: expr = compute_value(s_.computes[r.index], compute_alias(r.index), "t"); break;
                case RootSort::Kind::Joined: {
                    expr = join_alias(r.index) + "." + quote_ident(d_, r.column);
                    // A window keeps every joined row, so the children stay
                    // in their own order.
                    if (!s_.joins[r.index].one)
                        expr = std::string(r.descending ? "MAX(" : "MIN(") + expr + ") OVER (PARTITION BY t." +
                               quote_ident(d_, format::kId) + ")";
                    break;
                }
            }
            out.push_back(order_item(d_, expr, r.descending));
        }
        return out;
    }

    const Dialect& d_;
    const Select& s_;
    StmtBuilder b_;
    RelationFilterSql filters_;
    const NodePlan* finish_;
    std::vector<JoinFinish> join_finish_;  // per join
    std::vector<bool> drop_id_;            // per join: its children's ids are not selected
    std::string items_;
    std::vector<std::string> root_values_;  // the root fields' values whose NULL the marker explains
    RowShape shape_;
    std::vector<std::string> child_order_;
};

}  // namespace

SqlStmt write_select(const Dialect& d, const Select& select, std::vector<std::string>& warnings,
                     const NodePlan* finish) {
    return SelectWriter(d, select, warnings, finish).write();
}

}  // namespace kelvara::dialect::read_sql
