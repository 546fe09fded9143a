// The federation plan vocabulary: what plan_federated writes and
// merge_federated (and the host) read back.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvara::format {

inline constexpr std::string_view kFederated = "federated";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kSources = "sources";
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kJoinType = "type";
inline constexpr std::string_view kHashJoin = "hash";
inline constexpr std::string_view kEdges = "edges";
inline constexpr std::string_view kDegraded = "degraded";
inline constexpr std::string_view kMaxRowsPerSource = "maxRowsPerSource";

// Members of a source entry (with "source", "namespace", "mode",
// "commands" and "sort" of the command vocabulary).
inline constexpr std::string_view kUnitKey = "key";

// Members of a join edge.
inline constexpr std::string_view kEdgeParent = "parent";
inline constexpr std::string_view kEdgeKey = "key";
inline constexpr std::string_view kEdgeRel = "rel";
inline constexpr std::string_view kEdgeLocal = "local";
inline constexpr std::string_view kEdgeForeign = "foreign";
inline constexpr std::string_view kEdgeCardinality = "cardinality";
inline constexpr std::string_view kEdgePath = "path";
// Join fields the caller may not read: fetched for the join only and
// removed from the merged documents ("local" on the parents, "foreign" on
// the related rows).
inline constexpr std::string_view kEdgeStrip = "strip";

// Members of a degradation entry.
inline constexpr std::string_view kDegCode = "code";
inline constexpr std::string_view kDegLayer = "layer";
inline constexpr std::string_view kDegMessage = "message";
inline constexpr std::string_view kDegHint = "hint";
inline constexpr std::string_view kLayerFederation = "federation";

// Row caps per fetch unit.
inline constexpr std::uint64_t kMaxRowsStandard = 100000;
inline constexpr std::uint64_t kMaxRowsText2Query = 10000;

}  // namespace kelvara::format
