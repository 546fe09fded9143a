// Read planning.
//
// Mode choice: a lone filter becomes a "find"; a paged query that joins
// relations becomes two aggregates, the first selecting the page's ids
// without joining anything and the second joining only those rows; anything
// else is one aggregate.
#include "command/query.hpp"

#include "bson/id_key.hpp"
#include "command/cmd.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"
#include "permission/rules.hpp"
#include "pipeline/build.hpp"
#include "pipeline/flatten.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "rbac/decide.hpp"
#include "types/truthy.hpp"
#include "types/validate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

namespace kelvara::command::query {

namespace fmt = format;
using pipeline::ast::Ast;
using pipeline::ast::RelSel;

namespace {

constexpr double kMaxPageSize = 5000;

std::string_view mode_name(Mode m) {
    switch (m) {
        case Mode::Find: return fmt::kModeFind;
        case Mode::TwoPhase: return fmt::kModeTwoPhase;
        case Mode::Aggregate: return fmt::kModeAggregate;
    }
    internal_error("unknown query mode");
}

// The operator of a one-member stage object, or "" for anything else.
std::string_view stage_op(const Json& stage) {
    if (!stage.is_object() || stage.size() != 1) return {};
    return stage.get_ref<const JsonObject&>().begin()->first;
}

// Whether `stage` holds the operator `op`. Built stages hold exactly one
// member, read without a search.
bool has_member(const Json& stage, std::string_view op) {
    if (!stage.is_object()) return false;
    const auto& obj = stage.get_ref<const JsonObject&>();
    if (obj.size() == 1) return obj.begin()->first == op;
    return obj.contains(op);
}

bool is_order_stage(const Json& stage) {
    return has_member(stage, fmt::kSort) || has_member(stage, fmt::kSkip) || has_member(stage, fmt::kLimit);
}

const Json* first_stage_with(const JsonArray& stages, std::string_view op) {
    for (const Json& s : stages)
        if (has_member(s, op)) return &s;
    return nullptr;
}

// Index of the first lookup that joins a relation (relation-filter lookups,
// aliased "__rp...", only filter the root rows and do not count).
std::optional<std::size_t> first_joining_lookup(const JsonArray& stages) {
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (!has_member(stages[i], fmt::kLookup)) continue;
        const Json* lookup = json::member(stages[i], fmt::kLookup);
        const auto as = json::string_member(*lookup, fmt::kAs);
        if (!(as && as->starts_with(fmt::kRelationFilterAlias))) return i;
    }
    return std::nullopt;
}

void set_arg(Ast& ast, std::string_view key, std::string_view param) {
    std::string ref;
    ref.reserve(param.size() + 1);
    ref.append(1, '@').append(param);
    ast.params.insert_or_assign(std::string(key), std::move(ref));
}

// Merges the owner condition and the RBAC read restriction into the query's
// condition parameter, or injects them as a condition of their own.
void apply_row_conditions(Ast& ast, Json& params, const env::AccessView& access) {
    const std::string* arg = ast.param(fmt::kArgCondition);
    std::optional<Json> condition;
    if (arg && !arg->empty()) {
        // The parameter is rewritten below, so its value is moved, not copied.
        auto& obj = params.get_ref<JsonObject&>();
        if (auto it = obj.find(pipeline::util::param_key(*arg)); it != obj.end()) condition = std::move(it->second);
    }
    std::optional<Json> merged = access.restrict_read(std::move(condition));
    if (arg) {
        const std::string key(pipeline::util::param_key(*arg));
        auto& obj = params.get_ref<JsonObject&>();
        if (merged) obj.insert_or_assign(key, std::move(*merged));
        else obj.erase(key);
        return;
    }
    if (merged && merged->is_object() && !merged->empty()) {
        set_arg(ast, fmt::kArgCondition, fmt::kOwnerParam);
        params.get_ref<JsonObject&>().insert_or_assign(std::string(fmt::kOwnerParam), std::move(*merged));
    }
}

// Stages that read or write a collection other than the queried one.
constexpr std::array<std::string_view, 5> kForeignStages = {fmt::kLookup, fmt::kGraphLookup, fmt::kUnionWith,
                                                            fmt::kOut, fmt::kMerge};

// The first operator of `stage` that reaches another collection, looking
// into the sub-pipelines of "$facet"; empty when there is none.
std::string_view foreign_stage(const Json& stage) {
    if (!stage.is_object()) return {};
    for (const auto& [op, arg] : stage.get_ref<const JsonObject&>()) {
        for (std::string_view foreign : kForeignStages)
            if (op == foreign) return foreign;
        if (op != fmt::kFacet || !arg.is_object()) continue;
        for (const auto& [_, sub] : arg.get_ref<const JsonObject&>()) {
            if (!sub.is_array()) continue;
            for (const Json& s : sub.get_ref<const JsonArray&>())
                if (std::string_view found = foreign_stage(s); !found.empty()) return found;
        }
    }
    return {};
}

// A host pipeline runs for the caller as it stands, so the caller's row
// restriction must hold before its first stage: a "$match" further down
// would filter what a "$group" already aggregated. Stages that reach other
// collections would read or write past the restriction; only the system's
// own calls may use them.
void restrict_pass_through(JsonArray& stages, const env::PlanEnv& env, const schema::Schema& schema) {
    const permission::Context* ctx = env.ctx;
    if (!ctx) return;
    if (!ctx->internal)
        for (const Json& s : stages)
            if (std::string_view op = foreign_stage(s); !op.empty())
                throw CoreError("ERR_PERMISSION:`$pipeline` 直通模式禁用 [" + std::string(op) +
                                "]（读写其他集合，仅内部调用可用）");
    const env::AccessView& access = env.access(schema);
    // The fields the caller may not read leave the documents before the
    // host's stages could copy them anywhere. A field readable only in the
    // caller's own documents cannot be judged per document here and leaves
    // as well.
    Json hidden = Json::object();
    for (const auto& [name, field] : schema.fields) {
        if (name == fmt::kId) continue;
        const bool unreadable = access.readable_fields() && !access.readable_fields()->contains(name);
        if (unreadable || access.admits_only_as_creator(field.read))
            hidden.get_ref<JsonObject&>().emplace(name, 0u);
    }
    if (!hidden.empty()) stages.insert(stages.begin(), pipeline::util::stage(fmt::kProject, std::move(hidden)));
    std::optional<Json> restriction = access.restrict_read(std::nullopt);
    if (restriction && restriction->is_object() && !restriction->empty())
        stages.insert(stages.begin(), pipeline::util::stage(fmt::kMatch, std::move(*restriction)));
}

// Takes the stages before `lookup_at` (the second phase starts there, so
// they are moved, not copied).
JsonArray phase_one(JsonArray& stages, std::size_t lookup_at) {
    // Paging stages standing before the first joining lookup (the lookup of
    // an aggregate computed field comes after them) are dropped here and the
    // pipeline's first "$sort", "$skip" and "$limit" appended once, so that
    // each applies exactly once.
    JsonArray phase;
    for (std::size_t i = 0; i < lookup_at; ++i)
        if (!is_order_stage(stages[i])) phase.push_back(std::move(stages[i]));
    for (std::string_view op : {fmt::kSort, fmt::kSkip, fmt::kLimit})
        if (const Json* s = first_stage_with(stages, op)) phase.push_back(*s);
    phase.push_back(pipeline::util::stage(fmt::kProject, Json{{fmt::kId, 1u}}));
    return phase;
}

JsonArray phase_two(JsonArray&& stages, std::size_t lookup_at, std::optional<Json>&& projection) {
    JsonArray phase;
    Json ids = Json::object();
    ids.get_ref<JsonObject&>().emplace(fmt::kIn, std::string(fmt::kPhase1Ids));
    phase.push_back(pipeline::util::stage(fmt::kMatch, Json{{fmt::kId, std::move(ids)}}));
    for (std::size_t i = lookup_at; i < stages.size(); ++i)
        if (!is_order_stage(stages[i])) phase.push_back(std::move(stages[i]));
    if (projection) phase.push_back(pipeline::util::stage(fmt::kProject, std::move(*projection)));
    return phase;
}

}  // namespace

Json page_number(double value) {
    if (!std::isfinite(value)) return Json(0u);
    if (std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0)
        return json::integer(static_cast<long long>(value));
    return Json(value);
}

Json Page::to_value() const { return Json{{fmt::kPage, page_number(page)}, {fmt::kPageSize, page_number(page_size)}}; }

Json QueryPlan::to_value() && {
    // The members in ascending key order, each appended at the end.
    Json out = Json::object();
    auto& obj = out.get_ref<JsonObject&>();
    obj.emplace_hint(obj.end(), fmt::kCollection, Json(std::string_view(collection)));
    obj.emplace_hint(obj.end(), fmt::kCommands, std::move(commands));
    obj.emplace_hint(obj.end(), fmt::kMode, Json(mode_name(mode)));
    obj.emplace_hint(obj.end(), fmt::kPostprocess, postprocess ? std::move(*postprocess) : Json());
    obj.emplace_hint(obj.end(), fmt::kPlanSort, sort ? std::move(*sort) : Json());
    return out;
}

bool has_pipeline(const Ast& ast, const Json& params) {
    return pipeline::util::set_param(params, ast.param(fmt::kArgPipeline)) != nullptr;
}

void check_readable_relations(const env::PlanEnv& env, const std::vector<RelSel>& selections,
                              const schema::Schema& schema) {
    if (!env.ctx) return;
    const env::AccessView& access = env.access(schema);
    for (const RelSel& sel : selections) {
        const schema::RelationDef* rel = schema.relation(sel.name);
        if (!rel || rel->model.empty()) continue;
        if (!access.relation_readable(sel.name)) throw CoreError(std::string(kNoAccess));
        const schema::Schema& target = env.model(rel->model);
        env.access(target).ensure_readable();
        check_readable_relations(env, sel.ast.relations, target);
    }
}

QueryPlan build_plan(const env::PlanEnv& env, Ast& ast, const computes::inject::InjectInfo& inject,
                     const Json& params) {
    env::check_context_requirement(env.settings, env.ctx);
    const schema::Schema& schema = env.model(ast.model);
    check_readable_relations(env, ast.relations, schema);
    const bool raw = has_pipeline(ast, params);
    JsonArray stages = pipeline::build::build_pipeline(ast, params, env);
    if (raw) restrict_pass_through(stages, env, schema);
    const bool grouped =
        std::any_of(stages.begin(), stages.end(), [](const Json& s) { return has_member(s, fmt::kGroup); });

    std::optional<Json> projection;
    if (raw) projection = pipeline::projection::build_pipeline_projection(ast, schema);
    else if (!grouped) projection = pipeline::projection::build_projection(ast, schema, env);

    QueryPlan plan;
    plan.collection = schema.collection;
    if (!raw && !grouped) {
        Json pp = Json::object();
        auto& obj = pp.get_ref<JsonObject&>();
        obj.emplace(fmt::kAst, ast.to_value());
        obj.emplace(fmt::kInject, inject.empty() ? Json() : inject.to_value());
        plan.postprocess = std::move(pp);
    }

    if (!raw && stages.size() == 1 && stage_op(stages[0]) == fmt::kMatch) {
        plan.mode = Mode::Find;
        Json filter = std::move(stages[0].get_ref<JsonObject&>().begin()->second);
        plan.commands.push_back(cmd::cmd_find(schema, std::move(filter), std::move(projection)));
        return plan;
    }

    const std::optional<std::size_t> lookup_at = first_joining_lookup(stages);
    const bool paged = first_stage_with(stages, fmt::kSkip) || first_stage_with(stages, fmt::kLimit);
    const Json* first_sort = first_stage_with(stages, fmt::kSort);
    // A sort by an aggregate compute needs the aggregate's lookup before the
    // "$sort", which the first phase does not run.
    const bool sorts_by_aggregate =
        first_sort && !pipeline::lookup::sorted_aggregates(schema, json::member(*first_sort, fmt::kSort)).empty();
    if (!raw && lookup_at && paged && !grouped && !sorts_by_relation(first_sort) && !sorts_by_aggregate) {
        plan.mode = Mode::TwoPhase;
        if (first_sort) plan.sort = *first_sort;
        JsonArray one = phase_one(stages, *lookup_at);
        JsonArray two = phase_two(std::move(stages), *lookup_at, std::move(projection));
        plan.commands.push_back(cmd::cmd_aggregate(schema, Json(std::move(one))));
        plan.commands.push_back(cmd::cmd_aggregate(schema, Json(std::move(two))));
        return plan;
    }

    plan.mode = Mode::Aggregate;
    if (projection) stages.push_back(pipeline::util::stage(fmt::kProject, std::move(*projection)));
    types::validate_pipeline_stages(stages);
    plan.commands.push_back(cmd::cmd_aggregate(schema, Json(std::move(stages))));
    return plan;
}

computes::inject::InjectInfo prepare_query_ast(const env::PlanEnv& env, Ast& ast, Json& params) {
    env::check_context_requirement(env.settings, env.ctx);
    pipeline::ast::merge_repeated_relations(ast.relations);
    const schema::Schema& schema = env.model(ast.model);
    const env::AccessView& access = env.access(schema);
    access.ensure_readable();
    if (!params.is_object()) params = Json::object();
    // A pass-through keeps the caller's condition where the caller put it;
    // build_plan puts the row restriction ahead of the host's stages.
    if (has_pipeline(ast, params)) return {};
    if (env.ctx) apply_row_conditions(ast, params, access);

    computes::inject::InjectInfo inject = computes::inject::merge_depends_into_ast(ast.relations, schema);
    inject.fields = computes::inject::collect_field_deps(ast.fields, schema);
    pipeline::flatten_object_fields(ast.fields, ast.relations, schema);
    return inject;
}

QueryPlan plan_query_ast_mut(const env::PlanEnv& env, Ast& ast, Json& params) {
    const computes::inject::InjectInfo inject = prepare_query_ast(env, ast, params);
    return build_plan(env, ast, inject, params);
}

QueryPlan plan_query(const env::PlanEnv& env, std::string_view gql, Json params) {
    Ast ast = pipeline::parse::parse_gql(gql);
    return plan_query_ast_mut(env, ast, params);
}

QueryPlan plan_query_one(const env::PlanEnv& env, std::string_view gql, Json params) {
    Ast ast = pipeline::parse::parse_gql(gql);
    if (!params.is_object()) params = Json::object();
    if (!ast.param(fmt::kArgLimit) && !has_pipeline(ast, params)) {
        set_arg(ast, fmt::kArgLimit, fmt::kOneLimitParam);
        params.get_ref<JsonObject&>().insert_or_assign(std::string(fmt::kOneLimitParam), Json(1u));
    }
    return plan_query_ast_mut(env, ast, params);
}

Page resolve_page(const Ast& ast, const Json& params) {
    Page p;
    const Json* page = json::member(params, fmt::kPage);
    const Json* size = json::member(params, fmt::kPageSize);
    if (page || size) {
        if (page && !page->is_null()) {
            const double n = cmd::to_number(page);
            p.page = std::isnan(n) ? 0 : std::floor(std::max(n, 0.0));
        }
        if (size && !size->is_null()) p.page_size = cmd::to_number(size);
    } else {
        const Json* skip = pipeline::util::param(params, ast.param(fmt::kArgSkip));
        const Json* limit = pipeline::util::param(params, ast.param(fmt::kArgLimit));
        if (skip && !skip->is_null() && limit && types::is_truthy(*limit))
            p.page = std::floor(cmd::to_number(skip) / cmd::to_number(limit));
        if (limit && !limit->is_null()) p.page_size = cmd::to_number(limit);
    }
    p.page_size = std::isnan(p.page_size) ? kMaxPageSize : std::min(p.page_size, kMaxPageSize);
    return p;
}

bool sorts_by_relation(const Json* sort_stage) {
    if (!sort_stage) return false;
    const Json* sort = json::member(*sort_stage, fmt::kSort);
    if (!sort || !sort->is_object()) return false;
    for (const auto& [key, _] : sort->items())
        if (key.find('.') != std::string::npos) return true;
    return false;
}

void restore_sort_order(JsonArray& items, const JsonArray& ids, const Json* sort) {
    if (!sort || ids.size() < 2) return;
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) position.try_emplace(bson::id_key(ids[i]), i);
    const Json null_id;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (position, original index)
    order.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json* id = json::member(items[i], fmt::kId);
        auto it = position.find(bson::id_key(id ? *id : null_id));
        order.emplace_back(it == position.end() ? ids.size() : it->second, i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonArray sorted;
    sorted.reserve(items.size());
    for (const auto& [_, i] : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

}  // namespace kelvara::command::query
