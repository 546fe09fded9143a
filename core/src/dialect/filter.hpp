// Document-database filters to SQL conditions.
//
// Ctx::root turns a filter into a WhereClause (SQL text plus the values of
// its placeholders). Whatever cannot be expressed exactly is refused with a
// message rather than dropped; the few constructs whose meaning differs
// between backends are translated and reported as warnings (for reads) or
// refused (for writes, which pass no warnings list).
//
// The conditions mean what they mean on the document database: a value
// matches only values of its own JSON type; null matches a stored null and
// a missing field alike; a value matches an array that equals it or holds
// an element that does, and a path goes through the objects of an array;
// a negation ("$ne", "$nin", "$not", "$nor") matches
// every document its positive form does not, those without the field
// included. SQL's NULL would break the last rule, so a clause records
// whether it can be NULL, and a negation of one that can turns NULL into
// false first.
#pragma once

#include "dialect/column_ref.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::dialect {

struct WhereClause {
    std::string sql;  // empty: no condition
    JsonArray params;
    bool total = false;  // never NULL: NOT complements it as it stands
    bool empty() const { return sql.empty(); }
};

// Consulted first for every field key; nullopt when the key is not a
// relation predicate. Throws the predicate's error.
class RelPredResolver {
public:
    virtual ~RelPredResolver() = default;
    virtual std::optional<WhereClause> resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                               std::vector<std::string>* warnings) = 0;
};

using ColumnLookup = std::function<std::optional<ColumnRef>(std::string_view)>;

// The standard column lookup: field_column_ref over the schema.
ColumnLookup col_fn(const schema::Schema& schema);

// Where a condition's operators apply.
struct Operand {
    std::string expr;          // the column expression (the scalar text for a JSON path)
    std::string present_name;  // the top-level field the present test names
    std::string json_column;   // inside a JSON column: that column's expression
    std::string path;          // inside a JSON column: the path literal; empty otherwise
    ScalarType scalar = ScalarType::Any;  // a plain column: the JSON type of its values
    bool absent = false;       // no column holds the field: every document lacks it
    bool in_json() const { return !path.empty(); }
};

struct Ctx {
    const Dialect& dialect;
    std::string alias;                             // "" for none
    ColumnLookup columns;
    std::size_t counter = 0;                       // values bound so far in the statement
    RelPredResolver* resolver = nullptr;
    std::vector<std::string>* warnings = nullptr;  // absent for writes
    bool marker = true;                            // the table has the present marker
    std::size_t sources = 0;                       // array element sources named so far

    // Throws the first refusal met, in key order.
    WhereClause root(const Json& filter);
    // "{alias}.{quoted name}", or the bare name without an alias.
    std::string ident_of(std::string_view name) const;
    // Appends the value to `params` and returns its placeholder.
    std::string bind(Json value, JsonArray& params);
    // Records a diagnostic, or throws it when there is no warnings list.
    void warn(std::string message);
};

// Drops empty clauses, then folds the rest from the left into
// "({acc} {joiner} {next})"; a single clause comes back unchanged. The
// result is total when every part is.
WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner);

// The clause true exactly where `clause` is not (NULL counting as false).
WhereClause negated(WhereClause clause);

// Compact JSON text, keys in ascending byte order.
std::string json_text(const Json& value);

namespace filter::op {

// The clause of one field's condition (an operator object or a bare value).
WhereClause cond_clause(const Json& value, const Operand& target, Ctx& ctx);

// The pieces of cond_clause, for a target that holds one value.
// "{target} {op} {value}" for a value that is not null, compared within its
// JSON type; refuses an array or object inside a JSON column.
WhereClause compare(Ctx& ctx, const Operand& target, std::string_view op, const Json& value);
// "$in" over the items of `value` (an array, else refused); refuses an array
// or object item inside a JSON column.
WhereClause in_list(Ctx& ctx, const Operand& target, const Json& value);
// "$regex" with its "$options" (null when absent).
WhereClause regex(Ctx& ctx, const Operand& target, const Json& pattern, const Json* options);
// The target holds null or is missing.
WhereClause null_or_missing(const Ctx& ctx, const Operand& target);

}  // namespace filter::op

namespace filter::json_field {

// The condition on a field kept in a JSON column: the whole column (`ref`
// JsonWhole) or a path inside it (JsonPath), `key` as the filter names it.
// Arrays are walked as the document database walks them: a path goes
// through the objects of an array, and a value matches an array that equals
// it or holds an element that does.
WhereClause field_clause(Ctx& ctx, const ColumnRef& ref, std::string_view key, const Json& cond);

// True when the JSON array `array` holds an element equal to `column`, a
// column whose values are of type `type` (text when Any); `alias` names the
// element source and must be unique in the statement.
std::string array_holds_column(const Dialect& d, const std::string& array, const std::string& column, ScalarType type,
                               const std::string& alias);

}  // namespace filter::json_field

}  // namespace kelvara::dialect
