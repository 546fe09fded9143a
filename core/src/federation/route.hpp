// Where a federated query is cut.
//
// The walk goes over the relation selections of a query and decides, for
// each, whether the related model lives in the same island (the same
// source, and for a document database the same namespace) as the model
// holding the relation. Relations inside an island stay in that unit's own
// pipeline; the others are cut out into fetch units of their own, joined
// back in memory along an edge.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "pipeline/ast.hpp"
#include "schema/datasource.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::federation::route {

// A model's island: its source name ("default" when it declares none) and
// its namespace.
struct Loc {
    std::string source;
    std::optional<std::string> namespace_;
};

Loc loc_of(const schema::Schema& schema);

// One fetch unit other than the root.
struct UnitSpec {
    std::string key;
    Loc loc;
    pipeline::ast::Ast ast;
    std::vector<std::string> forced_fields;  // join fields the caller may not read
};

struct EdgeSpec {
    std::string parent;
    std::string key;
    std::string rel;
    std::string local;
    std::string foreign;
    std::string cardinality;
    std::vector<std::string> path;
    bool strip_local = false;
    bool strip_foreign = false;

    Json to_value() const;
};

struct Walk {
    const env::PlanEnv& env;
    const schema::datasource::DataSourceConfig& config;
    const Json& params;
    std::vector<UnitSpec> units;
    std::vector<EdgeSpec> edges;
    JsonArray degraded;
    std::vector<std::string> root_forced_fields;  // join fields of the root unit the caller may not read

    // Cuts the relation selections of one node of the unit `unit_key` whose
    // model is `schema` at `loc`, at `path` from the unit's rows.
    // Fails on a cut relation whose cardinality is neither "one" nor
    // "many", and on an aggregate compute or relation predicate over a cut
    // relation.
    void walk(const schema::Schema& schema, const Loc& loc, const pipeline::ast::Params& node_params,
              std::vector<std::string>& fields,
              std::vector<pipeline::ast::RelSel>& relations, const std::string& unit_key,
              const std::vector<std::string>& path, std::vector<std::string>* forced);

    // Whether a relation from `from` to `to` stays inside one unit.
    bool stays(const Loc& from, const Loc& to) const;
};

// Appends `name` to `fields` unless it is there.
void ensure_field(std::vector<std::string>& fields, const std::string& name);

// Reports each dotted root sort key that reaches into a relation cut from
// the root unit.
void detect_cross_source_sort(const pipeline::ast::Ast& ast, const Json& params, const std::vector<EdgeSpec>& edges,
                              JsonArray& degraded);

}  // namespace kelvara::federation::route
