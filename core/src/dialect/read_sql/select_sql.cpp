// Writing a Select in text order (select list, joins, WHERE, ORDER BY,
// LIMIT/OFFSET), so that the builder numbers the values as they appear.
//
// Choices that keep the SQL answer equal to the document database's, and
// fast:
// - every joined table contributes its "_id" and its present marker, so
//   children are merged by id at every depth and a stored null of a child
//   is told from an absent field;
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

class SelectWriter {
public:
    SelectWriter(const Dialect& d, const Select& s, std::vector<std::string>& warnings)
        : d_(d), s_(s), b_(d, &warnings), filters_(d, s) {}

    SqlStmt write() {
        if (s_.count) return finish("SELECT COUNT(*) FROM " + root_from() + where());
        for (const std::string& name : s_.fields) root_field(name);
        for (std::size_t n = 0; n < s_.joins.size(); ++n) join_items(n);
        for (std::size_t m = 0; m < s_.computes.size(); ++m)
            if (s_.computes[m].output) {
                item(compute_value(s_.computes[m], compute_alias(m)) + " AS " + quote_ident(d_, s_.computes[m].name));
                RowCol col = RowCol::scalar(s_.computes[m].name, {s_.computes[m].name});
                col.always = true;
                shape_.columns.push_back(std::move(col));
            }
        if (std::none_of(shape_.columns.begin(), shape_.columns.end(),
                         [](const RowCol& c) { return c.alias == present_marker::kColumn; }))
            item("t." + std::string(present_marker::kColumn) + " AS " + std::string(present_marker::kColumn));
        shape_.present = std::string(present_marker::kColumn);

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

    // One root field as a find selects it.
    void root_field(const std::string& name) {
        const schema::Schema& schema = *s_.root.schema;
        const ColumnRef ref = field_column_ref(schema, name);
        const std::string column = "t." + quote_ident(d_, ref.name);
        switch (ref.kind) {
            case ColumnRef::Kind::Plain: {
                item(column);
                RowCol c = RowCol::scalar(name, {name});
                c.bool_ = field_is_bool(schema, name);
                c.int_ = field_is_int(schema, name);
                c.float_ = field_is_float(schema, name);
                shape_.columns.push_back(std::move(c));
                break;
            }
            case ColumnRef::Kind::JsonWhole: {
                item(column);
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
                item(json_extract_json(d_, column, ref.segments) + " AS " + quote_ident(d_, alias));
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
        std::size_t i = 0;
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
        for (const std::string& field : j.fields) {
            RowCol c;
            c.bool_ = field_is_bool(target, field);
            c.int_ = field_is_int(target, field);
            c.float_ = field_is_float(target, field);
            const schema::FieldDef* def = target.field(field);
            c.json = def != nullptr && (def->type == "array" || def->type == "object");
            column(field, alias + "." + quote_ident(d_, field), std::move(c));
        }
        for (std::size_t m = 0; m < j.computes.size(); ++m) {
            const ComputedAggregate& c = j.computes[m];
            if (!c.output) continue;
            std::string value = compute_value(c, alias + compute_alias(m));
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
        column(std::string(present_marker::kColumn), alias + "." + std::string(present_marker::kColumn), std::move(marker));
    }

    // The columns of join n that leave its windowed subquery: what the
    // select list, the ON clauses and the orders outside it read.
    std::vector<std::string> window_columns(std::size_t n) const {
        const Join& j = s_.joins[n];
        std::vector<std::string> out;
        auto need = [&](const std::string& c) {
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        };
        for (const std::string& f : j.fields) need(f);
        need(std::string(format::kId));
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
        } else {
            std::string order;
            for (const ChildSort& cs : j.sort)
                order += (order.empty() ? "" : ", ") + order_item(d_, "c." + quote_ident(d_, cs.column), cs.descending);
            // The id breaks ties, so equal sort keys page the same way every time.
            order += (order.empty() ? "" : ", ") + id_order("c");
            std::string columns;
            for (const std::string& c : window_columns(n))
                columns += "c." + quote_ident(d_, c) + ", ";
            columns += "c." + std::string(present_marker::kColumn);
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

    // The value of a computed aggregate joined under `alias`: a count over
    // no rows is 0; the other aggregates are null there, as the pipeline's
    // own "$cond" makes them.
    std::string compute_value(const ComputedAggregate& c, const std::string& alias) const {
        const std::string value = alias + "." + quote_ident(d_, kValue);
        return c.fn == AggFn::CountAll ? "COALESCE(" + value + ", 0)" : value;
    }

    // One computed aggregate: a LEFT JOIN over a subquery grouped by the
    // related rows' key, on the rows of its owner (`owner` is "t" or a join).
    std::string compute_from(const ComputedAggregate& c, const std::string& owner, const std::string& alias,
                             bool at_root) {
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

    std::vector<std::string> root_order() const {
        std::vector<std::string> out;
        for (const RootSort& r : s_.order) {
            std::string expr;
            switch (r.kind) {
                case RootSort::Kind::Column: expr = "t." + quote_ident(d_, r.column); break;
                case RootSort::Kind::JsonPath:
                    expr = json_extract_scalar(d_, "t." + quote_ident(d_, r.column), r.segments);
                    break;
                case RootSort::Kind::Compute: expr = compute_value(s_.computes[r.index], compute_alias(r.index)); break;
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
    std::string items_;
    RowShape shape_;
    std::vector<std::string> child_order_;
};

}  // namespace

SqlStmt write_select(const Dialect& d, const Select& select, std::vector<std::string>& warnings) {
    return SelectWriter(d, select, warnings).write();
}

}  // namespace kelvara::dialect::read_sql
