// The pipeline vocabulary: stage operators, the operators the builders write
// inside stages, the members of a lookup, the query arguments the builders
// read and the names they generate for their own bookkeeping.
//
// The builders write these names and the SQL translator reads them back, so
// both take them from here rather than from each other.
#pragma once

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
// (relation-predicate lookups, which only filter the root rows) and
// "__rn{i}__{relation}" (the nested filters of one relation predicate).
inline constexpr std::string_view kRelLetPrefix = "rel_";
inline constexpr std::string_view kAggLetVar = "aggv";
inline constexpr std::string_view kAggArrayPrefix = "_";
inline constexpr std::string_view kRelationPredicateAlias = "__rp";
inline constexpr std::string_view kNestedFilterAlias = "__rn";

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
