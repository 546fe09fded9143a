/*
 * Builds one aggregate's SQL: counts, minimum and maximum wrap the column as is, an average casts
 * it to the dialect's floating type, and a sum is handled below.
 */
#include "dialect/aggregate_sql.hpp"

namespace kelvara::dialect {

std::string aggregate_sql(const Dialect& d, AggFn fn, std::string_view column, const schema::Schema& schema,
                          std::string_view field) {
    const std::string c(column);
    switch (fn) {
        case AggFn::CountAll: return "COUNT(*)";
        case AggFn::CountField: return "COUNT(" + c + ")";
        case AggFn::Avg: return "AVG(CAST(" + c + " AS " + std::string(d.avg_cast_type) + "))";
        case AggFn::Min: return "MIN(" + c + ")";
        case AggFn::Max: return "MAX(" + c + ")";
        case AggFn::Sum: break;
    }
    std::string sum = "COALESCE(SUM(" + c + "), 0)";
    const schema::FieldDef* f = schema.field(field);
    // Types match exactly here, so only "int" or "integer" take the dialect's integer form; "Int"
    // or an undeclared field keeps the zero-filled sum.
    if (!f || (f->type != "int" && f->type != "integer")) return sum;
    std::string form(d.int_sum);
    return form.replace(form.find("{e}"), 3, sum);
}

}  // namespace kelvara::dialect
