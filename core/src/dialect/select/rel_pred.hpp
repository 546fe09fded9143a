// Relation aggregate predicates as correlated EXISTS / NOT EXISTS
// subqueries. The predicate's "$lookup" becomes no join: the proxy key that
// tests its array in the root condition is replaced by the subquery.
#pragma once

#include "dialect/filter.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara::dialect::select::rel_pred {

struct SqlNested {
    std::string as;
    std::string relation;
    std::string target;
    std::string local_field;
    std::string foreign_field;
    std::optional<Json> condition;
};

struct SqlRelPredicate {
    std::string as;
    std::string relation;
    std::string target;
    std::string local_field;
    std::string foreign_field;
    std::optional<Json> condition;
    std::vector<SqlNested> nested;
    std::vector<std::pair<std::string, std::string>> accumulators;  // alias, SQL expression
    Json having;
    // The empty group stands in for a parent without related rows: the
    // subquery aggregates without GROUP BY, so such a parent is judged too.
    bool judges_empty = false;
};

// The lookup's "as" names a relation predicate.
bool is_pred_lookup(const Json& lookup);

SqlRelPredicate parse(const Dialect& d, const Json& lookup, const schema::Schema& parent,
                      const schema::Registry& registry);

class PredResolver : public RelPredResolver {
public:
    PredResolver(const Dialect& d, const schema::Schema& parent, const schema::Registry& registry,
                 std::vector<SqlRelPredicate> preds)
        : d_(d), parent_(parent), registry_(registry), preds_(std::move(preds)) {}
    std::optional<WhereClause> resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                       std::vector<std::string>* warnings) override;
    bool empty() const { return preds_.empty(); }

private:
    const Dialect& d_;
    const schema::Schema& parent_;
    const schema::Registry& registry_;
    std::vector<SqlRelPredicate> preds_;
};

}  // namespace kelvara::dialect::select::rel_pred
