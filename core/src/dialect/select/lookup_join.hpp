// Relation lookups of a pipeline read back as SQL joins.
//
// The pipeline builder writes one "$lookup" per selected relation, with a
// sub-pipeline that filters, orders and pages the related rows and nests the
// relation's own lookups. collect_lookup walks that tree once and flattens it
// into a join list in discovery order; a join's index is its SQL alias
// ("r{index}") and its parent is the join (or the root) it hangs from.
#pragma once

#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect::select::lookup_join {

// An aggregate computed field of a model, read back from its lookup ("as" is
// "_" + the compute's name).
struct ComputeAgg {
    std::string name;           // the computed field
    std::string rel;
    std::string target;
    std::string local_field;
    std::string foreign_field;
    schema::AggOp op = schema::AggOp::Count;
    std::string field;          // "" for $count
    std::optional<Json> condition;
};

// The aggregate compute a lookup computes for `schema`, if it is one.
std::optional<ComputeAgg> resolve_compute_agg(const schema::Schema& schema, const Json& lookup);

struct Join {
    std::optional<std::size_t> parent;  // index of the parent join; absent under the root
    std::string rel;                    // the matched relation's name
    std::string as;                     // the lookup's "as"
    std::string target;                 // target model name
    std::string local_field;            // on the parent side
    std::string foreign_field;          // on the child side
    bool one = false;                   // a to-one relation
    std::vector<std::string> path;      // document path: the parent's, then rel
    std::vector<bool> ones;             // the parent's ones, then one
    std::optional<Json> condition;      // filter on the child rows
    std::optional<Json> sort;           // the sub-pipeline's first "$sort" object
    std::optional<std::int64_t> skip;   // the sub-pipeline's first integer "$skip"
    std::optional<std::int64_t> limit;  // the sub-pipeline's first integer "$limit"
    std::optional<Json> project;        // the sub-pipeline's last "$project" object
    std::vector<ComputeAgg> computes;   // aggregate computes of the related rows

    bool windowed() const { return skip.has_value() || limit.has_value(); }
};

// The relation a lookup means: the relation named `as`, else the first
// relation whose target model is named `from` or stored in collection `from`.
const schema::RelationDef* resolve_join(const schema::Schema& schema, const schema::Registry& registry,
                                        std::string_view as, std::string_view from, std::string* rel_name);

// The filter a sub-pipeline puts on the related rows: the "$match" conditions
// without the correlation with the parent (an "$expr" that names "$$" let
// variables), which the join's ON clause expresses instead.
std::optional<Json> lookup_extra_condition(const Json& stages);

// Appends the join of `lookup` and, recursively, of its nested lookups.
// A lookup that matches no relation is skipped with a warning; a target
// model that is not registered fails with the registry's message.
void collect_lookup(const schema::Schema& schema, const schema::Registry& registry, const Json& lookup,
                    std::optional<std::size_t> parent, const std::vector<std::string>& parent_path,
                    const std::vector<bool>& parent_ones, std::vector<Join>& joins, std::vector<std::string>& warnings);

// An integer stage argument within the signed 64-bit range.
std::optional<std::int64_t> int_arg(const Json& value);

}  // namespace kelvara::dialect::select::lookup_join
