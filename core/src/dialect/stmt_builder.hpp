// The statement builder: one per statement, shared by the writers of its
// parts. It owns the bound values, so their placeholders are numbered in
// the order the text is written ("$n" names the n-th value), and the column
// aliases, which it keeps within what every backend holds whole.
//
// A writer appends the parts of its statement in text order and binds each
// value while writing the part that holds it.
#pragma once

#include "dialect/filter.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::dialect {

// The placeholder of the n-th bound value (from 1): "?" or "$n".
std::string placeholder(const Dialect& d, std::size_t n);

// `filter` as a condition over `alias` (no alias: bare names), its values
// numbered after the `counter` already bound and appended to the clause.
// Throws the filter translator's refusals.
WhereClause write_condition(const Dialect& d, const Json& filter, std::string alias, ColumnLookup columns,
                            std::size_t& counter, std::vector<std::string>* warnings,
                            RelPredResolver* resolver = nullptr);

class StmtBuilder {
public:
    StmtBuilder(const Dialect& d, std::vector<std::string>* warnings) : d_(d), warnings_(warnings) {}

    const Dialect& dialect() const { return d_; }
    std::vector<std::string>* warnings() const { return warnings_; }

    // Binds one value and returns its placeholder.
    std::string bind(Json value);

    // The condition's SQL ("" for none), its values bound.
    std::string condition(const Json& filter, std::string alias, ColumnLookup columns,
                          RelPredResolver* resolver = nullptr);

    // " LIMIT ... OFFSET ..." for the page ("" for none), values bound.
    std::string limit_offset(std::optional<std::int64_t> limit, std::int64_t skip);

    // `wanted` when every backend keeps it whole as a column alias, else
    // `fallback` (a short generated name), so that no row key is truncated.
    static std::string column_alias(std::string wanted, std::string fallback);

    JsonArray take_params() { return std::move(params_); }

private:
    const Dialect& d_;
    std::vector<std::string>* warnings_;
    JsonArray params_;
};

}  // namespace kelvara::dialect
