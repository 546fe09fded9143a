// The pipeline builder.
//
// Checks run in a fixed order so that the first problem reported is always
// the same one: model lookup; then, for a pass-through, the profile refusal,
// relation selections and the condition; otherwise the condition (shape
// before content), relation predicates, grouping, having without group, the
// sort, the lookups and finally the aggregate computed fields.
#include "pipeline/build.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"
#include "pipeline/flatten.hpp"
#include "pipeline/group.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/util.hpp"
#include "schema/shape.hpp"
#include "types/validate.hpp"

#include <algorithm>

namespace kelvara::pipeline::build {


namespace fmt = format;
using env::PlanEnv;
using schema::Schema;

namespace {

// Raised when a group is given and the condition produced a relation-predicate plan.
constexpr std::string_view kGroupWithPredicate =
    "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）";
// Checked only after the group branch, so it fires only for queries with no group.
constexpr std::string_view kHavingWithoutGroup = "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）";

// The query's own stages, with the condition and the ordering arguments
// put in place of the stages of the same kind.
JsonArray build_pass_through(ast::Ast& ast, const JsonArray& stages, const Schema& schema, const PlanEnv& env,
                             const Json* condition, const Json* sort, const Json* skip, const Json* limit) {
    // The profile refusal runs before anything else, so a refused pass-through never reaches the
    // relation or condition checks.
    types::forbid_t2q(env.profile(), "$pipeline 直通");
    // Flattening first keeps object-field selections written with braces from being refused below
    // as relation selections.
    flatten_object_fields(ast.fields, ast.relations, schema);
    // Only names declared as relations are refused; any other remaining selection passes through
    // untouched.
    if (!schema.relations.empty()) {
        for (const ast::RelSel& sel : ast.relations)
            if (schema.relation(sel.name))
                throw CoreError("`$pipeline` 直通模式不支持关系字段 [" + sel.name +
                                "]（自定义 pipeline 与关系下推不能并用）");
    }
    // The caller's stages are copied, so the overrides below never alter the given array.
    JsonArray out = stages;
    for (Json& stage : out)
        if (Json* order = json::member(stage, fmt::kSort)) util::keep_sort_order(*order);
    const env::AccessView& access = env.access(schema);
    // The condition is validated and access-checked, then replaces the first $match or is appended
    // at the end: stages [{$match: a}, {$limit: 5}] with condition c and limit 10 become [{$match:
    // c}, {$limit: 10}].
    if (condition) {
        types::validate_condition(*condition);
        access.ensure_condition_readable(*condition);
        override_or_append(out, fmt::kMatch, *condition);
    }
    if (sort) {
        access.ensure_sort_readable(*sort);
        override_or_append(out, fmt::kSort, *sort);
    }
    // Skip and limit name no fields, so they go in without a read-access check.
    if (skip) override_or_append(out, fmt::kSkip, *skip);
    if (limit) override_or_append(out, fmt::kLimit, *limit);
    return out;
}

// One lookup per root relation selection, each to-one lookup followed by
// its "$unwind".
void root_lookup_stages(const PlanEnv& env, const ast::Ast& ast, const Schema& schema, const Json& params,
                        JsonArray& pipeline) {
    for (const ast::RelSel& sel : ast.relations) {
        const schema::RelationDef* rel = schema.relation(sel.name);
        if (!rel) lookup::fail_undeclared_relation(sel.name, schema.name);
        pipeline.push_back(lookup::build_lookup(env, params, {sel.name, sel.ast, *rel, schema}));
        // Only a to-one relation gets the $unwind, so its related document appears as a single
        // value while many-relation results stay arrays.
        if (rel->rel_type == fmt::kRelOne) pipeline.push_back(lookup::unwind_stage(sel.name));
    }
}

}  // namespace

// Only the first stage holding `op` is replaced, and it is replaced whole, not merged; later
// stages of the same kind stay.
void override_or_append(JsonArray& pipeline, std::string_view op, Json value) {
    Json stage = util::stage(op, std::move(value));
    for (Json& existing : pipeline) {
        if (json::member(existing, op)) {
            existing = std::move(stage);
            return;
        }
    }
    pipeline.push_back(std::move(stage));
}

JsonArray build_pipeline(ast::Ast& ast, const Json& params, const PlanEnv& env) {
    const Schema& schema = env.model(ast.model);
    const types::Profile profile = env.profile();

    const Json* condition = util::set_param(params, ast.param(fmt::kArgCondition));
    const Json* group = util::set_param(params, ast.param(fmt::kArgGroup));
    const Json* having = util::set_param(params, ast.param(fmt::kArgHaving));
    const Json* sort = util::set_param(params, ast.param(fmt::kArgSort));
    const Json* skip = util::set_param(params, ast.param(fmt::kArgSkip));
    const Json* given_limit = util::param(params, ast.param(fmt::kArgLimit));
    // The root query takes its limit through force_t2q_limit and any other through
    // clamp_t2q_limit, both under the current profile.
    const std::optional<Json> limit_value = env.root_query ? util::force_t2q_limit(profile, given_limit)
                                                           : util::clamp_t2q_limit(profile, given_limit);
    // The pointer refers into limit_value, which lives until the function returns; an absent or
    // null result means no limit stage.
    const Json* limit = limit_value && !limit_value->is_null() ? &*limit_value : nullptr;

    const Json* stages = util::param(params, ast.param(fmt::kArgPipeline));
    // A "pipeline" argument that is not an array is ignored and the plain path is built instead.
    if (stages && stages->is_array())
        return build_pass_through(ast, stages->get_ref<const JsonArray&>(), schema, env, condition, sort, skip, limit);

    const env::AccessView& access = env.access(schema);
    std::optional<relation_filter::Plan> rel_plan;
    // rel_plan stays empty without a condition; with one, shape is checked before content, then
    // read access, then the relation plan is made.
    if (condition) {
        schema::validate_condition_shape(schema, *condition, profile);
        types::validate_condition(*condition);
        access.ensure_condition_readable(*condition);
        rel_plan = relation_filter::plan(env, schema, *condition);
    }
    // The grouped path returns its own stages, so nothing below runs for it; flattening has not
    // run yet, so a braced object-field selection still counts as a relation selection there.
    if (group) {
        if (rel_plan) throw CoreError(std::string(kGroupWithPredicate));
        group::GroupSpec spec = group::parse(schema, *group, env);
        group::validate_read_permission(env, schema, spec);
        return group::build_stages(env, spec, ast.fields, ast.relations.empty(), schema,
                                   {condition, having, sort, skip, limit});
    }
    if (having) throw CoreError(std::string(kHavingWithoutGroup));
    if (sort) {
        schema::validate_sort_shape(schema, *sort, profile);
        access.ensure_sort_readable(*sort);
    }

    // From here on, object-field sub-selections are dotted root fields, so the lookups below see
    // only true relation selections.
    flatten_object_fields(ast.fields, ast.relations, schema);

    JsonArray out;
    // With a relation plan, its stages run first and its match replaces the raw condition; the
    // plan is moved out since it is not used again.
    if (rel_plan) {
        for (Json& s : rel_plan->stages) out.push_back(std::move(s));
        out.push_back(util::stage(fmt::kMatch, std::move(rel_plan->match)));
    } else if (condition) {
        out.push_back(util::stage(fmt::kMatch, *condition));
    }
    root_lookup_stages(env, ast, schema, params, out);

    // Aggregates follow the paging, so that they are computed for the page
    // only, unless the sort orders by one of them.
    lookup::LevelAggregates aggregates = lookup::level_aggregates(env, schema, ast.fields, sort);
    // E.g. sorting by an aggregate field puts its stages before sort, skip and limit; otherwise
    // they come after the paging and see only the page.
    if (aggregates.before_order)
        for (Json& s : aggregates.stages) out.push_back(std::move(s));
    util::append_order(out, sort, skip, limit);
    if (!aggregates.before_order)
        for (Json& s : aggregates.stages) out.push_back(std::move(s));
    return out;
}

}  // namespace kelvara::pipeline::build
