// Federated planning.
//
// The root unit is planned like a plain query, after its cut relations were
// removed; each other unit is planned as a query of its own on the model at
// the far end of a cut, in an environment that marks it as no root query:
// text2query forces its limit onto root queries only, and a unit that
// fetches the related rows of all parents at once must not be cut to that
// limit (the per-source row cap bounds it instead).
//
// Join fields the caller may not read are put back into the unit's
// projection after planning, so that the join sees them; the edge tells the
// merge to remove them again.
#include "federation/plan.hpp"

#include "command/query.hpp"
#include "error/core_error.hpp"
#include "federation/route.hpp"
#include "format/command.hpp"
#include "format/federation.hpp"
#include "format/pipeline.hpp"
#include "pipeline/parse.hpp"
#include "schema/datasource.hpp"

#include <algorithm>

namespace kelvara::federation::plan {

namespace fmt = kelvara::format;
using command::query::QueryPlan;

namespace {

// Adds the fields to the projection of the command that returns the
// unit's documents (the last one), when it has an inclusion projection.
void force_into_projection(JsonArray& commands, const std::vector<std::string>& fields) {
    if (fields.empty() || commands.empty() || !commands.back().is_object()) return;
    auto& cmd = commands.back().get_ref<JsonObject&>();
    Json* projection = nullptr;
    if (auto it = cmd.find(fmt::kProjection); it != cmd.end()) projection = &it->second;
    if (auto it = cmd.find(fmt::kPipeline); it != cmd.end() && it->second.is_array()) {
        auto& stages = it->second.get_ref<JsonArray&>();
        if (!stages.empty() && stages.back().is_object()) {
            auto& last = stages.back().get_ref<JsonObject&>();
            if (auto p = last.find(fmt::kProject); p != last.end()) projection = &p->second;
        }
    }
    if (!projection || !projection->is_object()) return;
    auto& obj = projection->get_ref<JsonObject&>();
    for (const std::string& f : fields) obj.insert_or_assign(f, Json(1u));
}

Json source_entry(const std::string& key, const route::Loc& loc, QueryPlan&& plan) {
    Json value = std::move(plan).to_value();
    Json entry = Json::object();
    auto& o = entry.get_ref<JsonObject&>();
    o.insert_or_assign(std::string(fmt::kCommands), std::move(value[fmt::kCommands]));
    o.insert_or_assign(std::string(fmt::kUnitKey), Json(key));
    o.insert_or_assign(std::string(fmt::kMode), std::move(value[fmt::kMode]));
    o.insert_or_assign(std::string(fmt::kNamespace), loc.namespace_ ? Json(*loc.namespace_) : Json());
    o.insert_or_assign(std::string(fmt::kPlanSort), std::move(value[fmt::kPlanSort]));
    o.insert_or_assign(std::string(fmt::kSource), Json(loc.source));
    return entry;
}

}  // namespace

Json plan_federated(const env::PlanEnv& env, std::string_view gql, Json params, const Json& ds_config) {
    const auto config = schema::datasource::DataSourceConfig::from_json(ds_config);
    const std::uint64_t max_rows = env.text2query() ? fmt::kMaxRowsText2Query : fmt::kMaxRowsStandard;

    pipeline::ast::Ast ast = pipeline::parse::parse_gql(gql);
    if (!params.is_object()) params = Json::object();
    const Json params_given = params;
    const computes::inject::InjectInfo inject = command::query::prepare_query_ast(env, ast, params);
    const schema::Schema& schema = env.model(ast.model);
    command::query::check_readable_relations(env, ast.relations, schema);
    const bool raw = command::query::has_pipeline(ast, params);

    route::Walk walk{env, config, params, {}, {}, {}, {}};
    walk.walk(schema, route::loc_of(schema), ast.params, ast.fields, ast.relations, "0", {},
              &walk.root_forced_fields);
    route::detect_cross_source_sort(ast, params, walk.edges, walk.degraded);
    if (raw && !walk.edges.empty()) throw CoreError("联邦查询不支持用户 $pipeline（无法跨源下推）");
    std::stable_sort(walk.edges.begin(), walk.edges.end(),
                     [](const route::EdgeSpec& a, const route::EdgeSpec& b) { return a.path.size() < b.path.size(); });

    JsonArray sources;
    QueryPlan root = command::query::build_plan(env, ast, inject, params);
    force_into_projection(root.commands, walk.root_forced_fields);
    Json postprocess = root.postprocess ? *root.postprocess : Json();
    sources.push_back(source_entry("0", route::loc_of(schema), std::move(root)));

    env::PlanEnv unit_env(env.registry, env.settings, env.ctx, env.callbacks);
    unit_env.root_query = false;
    for (route::UnitSpec& unit : walk.units) {
        Json unit_params = params_given;
        QueryPlan p = command::query::plan_query_ast_mut(unit_env, unit.ast, unit_params);
        force_into_projection(p.commands, unit.forced_fields);
        sources.push_back(source_entry(unit.key, unit.loc, std::move(p)));
    }

    JsonArray edges;
    for (const route::EdgeSpec& e : walk.edges) edges.push_back(e.to_value());
    Json join = Json::object();
    join.get_ref<JsonObject&>().insert_or_assign(std::string(fmt::kEdges), Json(std::move(edges)));
    join.get_ref<JsonObject&>().insert_or_assign(std::string(fmt::kJoinType), Json(std::string(fmt::kHashJoin)));

    Json out = Json::object();
    auto& o = out.get_ref<JsonObject&>();
    o.insert_or_assign(std::string(fmt::kDegraded), Json(std::move(walk.degraded)));
    o.insert_or_assign(std::string(fmt::kJoin), std::move(join));
    o.insert_or_assign(std::string(fmt::kKind), Json(std::string(fmt::kFederated)));
    o.insert_or_assign(std::string(fmt::kMaxRowsPerSource), Json(max_rows));
    o.insert_or_assign(std::string(fmt::kPostprocess), std::move(postprocess));
    o.insert_or_assign(std::string(fmt::kRoot), Json(schema.name));
    o.insert_or_assign(std::string(fmt::kSources), Json(std::move(sources)));
    return out;
}

}  // namespace kelvara::federation::plan
