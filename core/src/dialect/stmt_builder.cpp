// Placeholders, bound values and column aliases of one statement.
#include "dialect/stmt_builder.hpp"

namespace kelvara::dialect {

namespace {

// Identifiers PostgreSQL keeps whole.
constexpr std::size_t kMaxAlias = 63;

}  // namespace

// With numbered placeholders n = 3 gives "$3"; otherwise n is ignored and every value is "?".
std::string placeholder(const Dialect& d, std::size_t n) {
    return d.numbered_placeholders ? "$" + std::to_string(n) : std::string("?");
}

// The context starts from the caller's counter, so the filter's placeholders continue its
// numbering, and the advanced counter is written back. With counter 2 and a filter binding two
// values, the placeholders are $3 and $4 and counter ends at 4.
WhereClause write_condition(const Dialect& d, const Json& filter, std::string alias, ColumnLookup columns,
                            std::size_t& counter, std::vector<std::string>* warnings, RelPredResolver* resolver) {
    Ctx ctx{d, std::move(alias), std::move(columns)};
    ctx.counter = counter;
    ctx.warnings = warnings;
    ctx.resolver = resolver;
    WhereClause out = ctx.root(filter);
    counter = ctx.counter;
    return out;
}

// The value is pushed before the count is read, so the placeholder is 1-based: the first value
// gets $1.
std::string StmtBuilder::bind(Json value) {
    params_.push_back(std::move(value));
    return placeholder(d_, params_.size());
}

// Seeding the counter with the values already bound, then appending the clause's values in their
// order, keeps "$n" naming the n-th entry of params_.
std::string StmtBuilder::condition(const Json& filter, std::string alias, ColumnLookup columns,
                                   RelPredResolver* resolver) {
    std::size_t counter = params_.size();
    WhereClause w = write_condition(d_, filter, std::move(alias), std::move(columns), counter, warnings_, resolver);
    for (Json& v : w.params) params_.push_back(std::move(v));
    return std::move(w.sql);
}

// Values are bound in text order. With one value already bound, limit 10 and skip 20 give " LIMIT
// $2 OFFSET $3". A skip of zero or less adds no OFFSET.
std::string StmtBuilder::limit_offset(std::optional<std::int64_t> limit, std::int64_t skip) {
    std::string out;
    if (limit) {
        out = " LIMIT " + bind(json::integer(*limit));
        if (skip > 0) out += " OFFSET " + bind(json::integer(skip));
    } else if (skip > 0) {
        // Without a limit, the dialect's offset_only_limit text, when non-empty, is written as a
        // LIMIT before the OFFSET.
        if (!d_.offset_only_limit.empty()) out = " LIMIT " + std::string(d_.offset_only_limit);
        out += " OFFSET " + bind(json::integer(skip));
    }
    return out;
}

// The length is counted in bytes: an alias of 63 bytes is kept, one of 64 gives the fallback.
std::string StmtBuilder::column_alias(std::string wanted, std::string fallback) {
    return wanted.size() <= kMaxAlias ? std::move(wanted) : std::move(fallback);
}

}  // namespace kelvara::dialect
