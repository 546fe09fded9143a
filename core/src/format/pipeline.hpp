// The pipeline vocabulary: stage operators, the operators the builders write
// inside stages, the members of a lookup, the query arguments the builders
// read and the names they generate for their own bookkeeping.
//
// The builders write these names and the SQL translator reads them back, so
// both take them from here rather than from each other.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvara::format {

// Stage operators.
inline constexpr std::string_view kMatch = "$match";
inline constexpr std::string_view kLookup = "$lookup";
inline constexpr std::string_view kUnwind = "$unwind";
inline constexpr std::string_view kSort = "$sort";
inline constexpr std::string_view kSkip = "$skip";
inline constexpr std::string_view kLimit = "$limit";
inline constexpr std::string_view kGroup = "$group";
inline constexpr std::string_view kProject = "$project";
inline constexpr std::string_view kAddFields = "$addFields";
// Stages only a host pipeline brings: they reach other collections, or
// nest pipelines.
inline constexpr std::string_view kGraphLookup = "$graphLookup";
inline constexpr std::string_view kUnionWith = "$unionWith";
inline constexpr std::string_view kOut = "$out";
inline constexpr std::string_view kMerge = "$merge";
inline constexpr std::string_view kFacet = "$facet";

// Logical groups of a condition.
inline constexpr std::string_view kAnd = "$and";
inline constexpr std::string_view kOr = "$or";
inline constexpr std::string_view kNor = "$nor";
inline constexpr std::string_view kNot = "$not";

// Operators of the expressions the builders write.
inline constexpr std::string_view kExpr = "$expr";
inline constexpr std::string_view kIn = "$in";
inline constexpr std::string_view kEq = "$eq";
inline constexpr std::string_view kCond = "$cond";
inline constexpr std::string_view kIsArray = "$isArray";
inline constexpr std::string_view kIfNull = "$ifNull";
inline constexpr std::string_view kSize = "$size";

// Aggregate operators of an aggregate computed field.
inline constexpr std::string_view kCount = "$count";
inline constexpr std::string_view kSum = "$sum";
inline constexpr std::string_view kAvg = "$avg";
inline constexpr std::string_view kMin = "$min";
inline constexpr std::string_view kMax = "$max";

// Members of a "$lookup" and an "$unwind" argument.
inline constexpr std::string_view kAs = "as";
inline constexpr std::string_view kFrom = "from";
inline constexpr std::string_view kLet = "let";
inline constexpr std::string_view kPipeline = "pipeline";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kPreserveEmpty = "preserveNullAndEmptyArrays";

// Generated names: "rel_{localField}" (relation lookups), "aggv"
// (aggregate lookups), "_{compute}" (the aggregate's joined array), "__rp…"
// (relation-filter lookups, which only filter the root rows) and
// "__rn{i}__{relation}" (the nested filters of one relation filter).
inline constexpr std::string_view kRelLetPrefix = "rel_";
inline constexpr std::string_view kAggLetVar = "aggv";
inline constexpr std::string_view kAggArrayPrefix = "_";
inline constexpr std::string_view kRelationFilterAlias = "__rp";
inline constexpr std::string_view kNestedFilterAlias = "__rn";

// The relation of a generated "{prefix}{i}__{relation}" alias; nothing when
// `as` has another form (with `numbered`, also when no digit follows the
// prefix).
inline std::optional<std::string_view> relation_of_alias(std::string_view as, std::string_view prefix,
                                                         bool numbered = false) {
    if (!as.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = as.substr(prefix.size());
    if (numbered && (rest.empty() || rest.front() < '0' || rest.front() > '9')) return std::nullopt;
    const std::size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return std::nullopt;
    return rest.substr(sep + 2);
}

// The computed field whose joined array a lookup named `as` yields
// ("_{compute}"); nothing for any other name.
inline std::optional<std::string_view> aggregate_compute_of_alias(std::string_view as) {
    if (as.size() <= kAggArrayPrefix.size() || !as.starts_with(kAggArrayPrefix)) return std::nullopt;
    return as.substr(kAggArrayPrefix.size());
}

// Query arguments the builders read.
inline constexpr std::string_view kArgCondition = "condition";
inline constexpr std::string_view kArgGroup = "group";
inline constexpr std::string_view kArgHaving = "having";
inline constexpr std::string_view kArgSort = "sort";
inline constexpr std::string_view kArgSkip = "skip";
inline constexpr std::string_view kArgLimit = "limit";
inline constexpr std::string_view kArgPipeline = "pipeline";

// The relation type of a to-one relation; every other type is to-many.
inline constexpr std::string_view kRelOne = "one";

}  // namespace kelvara::format
