// Writing a Group in text order: select list, joins, WHERE, GROUP BY,
// HAVING, ORDER BY, LIMIT/OFFSET.
#include "dialect/read_sql/group_sql.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/stmt_builder.hpp"
#include "format/pipeline.hpp"

namespace kelvara::dialect::read_sql {

SqlStmt write_group(const Dialect& d, const Group& g, std::vector<std::string>& warnings) {
    StmtBuilder b(d, &warnings);
    const schema::Schema& schema = *g.root.schema;
    // Each to-one join is aliased by its relation name, so two joins over one relation would share
    // an alias.
    auto join_alias = [&](std::size_t i) { return quote_ident(d, "g_" + g.joins[i].relation); };
    std::vector<std::string> key_exprs;
    // Key expressions are built once and reused in the select list, GROUP BY, HAVING and ORDER BY.
    for (const GroupKey& k : g.keys)
        key_exprs.push_back((k.join ? join_alias(*k.join) : std::string("t")) + "." + quote_ident(d, k.column));
    std::vector<std::string> agg_exprs;
    // Aggregates always read root columns under "t"; joined tables only supply keys.
    for (const GroupAggregate& a : g.aggregates)
        agg_exprs.push_back(aggregate_sql(d, a.fn, "t." + quote_ident(d, a.column), schema, a.field));
    // The index must be within the key or aggregate list that the ref selects.
    auto expr_of = [&](const GroupRef& ref) -> const std::string& {
        return ref.key ? key_exprs[ref.index] : agg_exprs[ref.index];
    };

    std::string items;
    RowShape shape;
    // Aliases use the key's position in the full list, so with outputs only at keys 0 and 2 the
    // aliases are "b0" and "b2".
    for (std::size_t i = 0; i < g.keys.size(); ++i) {
        if (!g.keys[i].output) continue;
        const std::string alias = "b" + std::to_string(i);
        items += (items.empty() ? "" : ", ") + key_exprs[i] + " AS " + quote_ident(d, alias);
        RowCol col = RowCol::scalar(alias, g.keys[i].path);
        col.always = true;
        col.bool_ = g.keys[i].is_bool;
        col.int_ = g.keys[i].is_int;
        col.float_ = g.keys[i].is_float;
        shape.columns.push_back(std::move(col));
    }
    for (std::size_t j = 0; j < g.aggregates.size(); ++j) {
        if (!g.aggregates[j].output) continue;
        const std::string alias = "a" + std::to_string(j);
        items += (items.empty() ? "" : ", ") + agg_exprs[j] + " AS " + quote_ident(d, alias);
        RowCol col = RowCol::scalar(alias, {g.aggregates[j].name});
        col.always = true;
        shape.columns.push_back(std::move(col));
    }

    std::string text = "SELECT " + items + " FROM " + table_sql(d, g.root) + " t";
    for (std::size_t i = 0; i < g.joins.size(); ++i) {
        const GroupJoin& j = g.joins[i];
        const std::string alias = join_alias(i);
        text += " LEFT JOIN " + table_sql(d, j.target) + " " + alias + " ON " + alias + "." +
                quote_ident(d, j.foreign_column) + " = t." + quote_ident(d, j.local_column);
        if (j.condition) {
            // The join's row restrictions go into ON, not WHERE, so with a LEFT JOIN a root row
            // without a matching related row stays in, with NULL keys.
            const std::string w = b.condition(*j.condition, alias, col_fn(*j.target.schema));
            if (!w.empty()) text += " AND " + w;
        }
    }
    std::string where;
    // Every root condition must hold; conditions that write no SQL are skipped.
    for (const Json& c : g.conditions) {
        const std::string w = b.condition(c, "t", col_fn(schema));
        if (!w.empty()) where += (where.empty() ? " WHERE " : " AND ") + w;
    }
    text += where;
    // GROUP BY lists every key, including the ones that are not output.
    for (std::size_t i = 0; i < key_exprs.size(); ++i) text += (i ? ", " : " GROUP BY ") + key_exprs[i];
    if (g.having && !g.having->is_null()) {
        // Having names resolve to the full key or aggregate expression rather than its select
        // alias; a name not in `names` resolves to nothing.
        ColumnLookup names = [&](std::string_view name) -> std::optional<ColumnRef> {
            const auto it = g.names.find(name);
            if (it == g.names.end()) return std::nullopt;
            ColumnRef ref;
            ref.name = expr_of(it->second);
            return ref;
        };
        const std::string h = b.condition(*g.having, "", std::move(names));
        if (!h.empty()) text += " HAVING " + h;
    }
    for (std::size_t i = 0; i < g.order.size(); ++i)
        text += (i ? ", " : " ORDER BY ") + order_item(d, expr_of(g.order[i].ref), g.order[i].descending);
    // The text is built in the order it reads, so the builder's bound values are numbered in that
    // order before they are taken.
    text += b.limit_offset(g.page.limit, g.page.skip);

    SqlStmt stmt;
    stmt.text = std::move(text);
    stmt.params = b.take_params();
    stmt.row_shape = std::move(shape);
    return stmt;
}

}  // namespace kelvara::dialect::read_sql
