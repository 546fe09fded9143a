// A relation filter as SQL:
//   [NOT] EXISTS (SELECT 1 FROM related c WHERE c.fk = t.key [AND condition]
//                 [AND EXISTS (nested)]... GROUP BY c.fk HAVING having)
// Correlated on one parent, the subquery of a filter that judges the empty
// group aggregates without GROUP BY, so it yields the empty group's row when
// no related row exists.
#include "dialect/read_sql/relation_filter_sql.hpp"

#include "dialect/aggregate_sql.hpp"
#include "dialect/stmt_builder.hpp"
#include "error/core_error.hpp"

namespace kelvara::dialect::read_sql {

std::optional<WhereClause> RelationFilterSql::resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                                      std::vector<std::string>* warnings) {
    (void)cond;  // bind read the test; filter_keys holds its meaning
    const auto use = select_.filter_keys.find(key);
    if (use == select_.filter_keys.end()) return std::nullopt;
    const RelationFilter& p = select_.filters[use->second.filter];
    const schema::Schema& target = *p.target.schema;

    WhereClause out;
    auto take = [&](WhereClause& w) {
        for (Json& v : w.params) out.params.push_back(std::move(v));
    };
    std::string child;
    if (p.condition) {
        WhereClause w = write_condition(d_, *p.condition, "c", col_fn(target), counter, warnings);
        if (!w.empty()) {
            child = " AND " + w.sql;
            take(w);
        }
    }
    std::string nested;
    for (std::size_t i = 0; i < p.nested.size(); ++i) {
        const NestedFilter& n = p.nested[i];
        const std::string alias = "n" + std::to_string(i);
        std::string conds = alias + "." + quote_ident(d_, n.foreign_column) + " = c." + quote_ident(d_, n.local_column);
        if (n.condition) {
            WhereClause w = write_condition(d_, *n.condition, alias, col_fn(*n.target.schema), counter, warnings);
            if (!w.empty()) {
                conds += " AND " + w.sql;
                take(w);
            }
        }
        nested += " AND EXISTS (SELECT 1 FROM " + table_sql(d_, n.target) + " " + alias + " WHERE " + conds + ")";
    }
    ColumnLookup aggregates = [&](std::string_view name) -> std::optional<ColumnRef> {
        for (const FilterAggregate& a : p.aggregates)
            if (a.name == name) {
                ColumnRef ref;
                ref.name = aggregate_sql(d_, a.fn, "c." + quote_ident(d_, a.column), target, a.field);
                return ref;
            }
        return std::nullopt;
    };
    WhereClause h = write_condition(d_, p.having, "", std::move(aggregates), counter, warnings);
    if (h.empty())
        throw CoreError("关系聚合谓词 " + quoted(key.substr(0, key.rfind('.'))) +
                        " 的 having 未翻译出任何条件（规划与翻译口径不一致）");
    take(h);
    const std::string ck = "c." + quote_ident(d_, p.foreign_column);
    const std::string group_by = p.judges_empty ? "" : " GROUP BY " + ck;
    // Without GROUP BY the select list must aggregate, or SQLite refuses the HAVING.
    out.sql = std::string(use->second.negated ? "NOT " : "") + "EXISTS (SELECT " + (p.judges_empty ? "COUNT(*)" : "1") +
              " FROM " + table_sql(d_, p.target) + " c WHERE " + ck + " = t." + quote_ident(d_, p.local_column) + child +
              nested + group_by + " HAVING " + h.sql + ")";
    return out;
}

}  // namespace kelvara::dialect::read_sql
