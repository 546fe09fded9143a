// The SQL of relation filters: each one a correlated [NOT] EXISTS over the
// related rows, grouped per parent, whose HAVING is the filter's having.
// The filter translator asks for it at the condition key that names the
// filter.
#pragma once

#include "dialect/filter.hpp"
#include "dialect/read_sql/read_plan.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::dialect::read_sql {

class RelationFilterSql : public RelPredResolver {
public:
    RelationFilterSql(const Dialect& d, const Select& select) : d_(d), select_(select) {}
    std::optional<WhereClause> resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                       std::vector<std::string>* warnings) override;

private:
    const Dialect& d_;
    const Select& select_;
};

}  // namespace kelvara::dialect::read_sql
