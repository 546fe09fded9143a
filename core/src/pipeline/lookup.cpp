// Relation lookups and aggregate computed fields.
//
// A sub-pipeline is: "$match" (join, the selection's condition, row
// restrictions), ordering and paging, the nested lookups (each to-one one
// followed by its "$unwind"), ordering deferred past the nested lookups
// when a sort key is a dotted path (it may name a joined sub-document), and
// a "$project" when the selection lists fields.
#include "pipeline/lookup.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "schema/shape.hpp"
#include "types/validate.hpp"

#include <string>

namespace kelvara::pipeline::lookup {

namespace fmt = format;

namespace {

// The single inclusion flag that every "$project" member built in this file is set to.
const Json kOne = Json(std::uint64_t{1});

using util::dollar;
using util::object1;

// The message reports both the relation depth and the paging depth, each with its limit, whichever
// one was exceeded. The text2query profile gets the kErrText2Query prefix and its own lower depth
// limit. Example: text2query at depth 3 with paging depth 1 gives "深度 3 ≥ 3 / 分页深度 1 ≥ 4".
[[noreturn]] void fail_nesting(bool text2query, std::size_t depth, std::size_t paging_depth) {
    const std::string counts = "深度 " + std::to_string(depth) + " ≥ " +
                               std::to_string(text2query ? kMaxDepthT2q : kMaxDepth) + " / 分页深度 " +
                               std::to_string(paging_depth) + " ≥ " + std::to_string(kMaxPagingDepth);
    if (text2query)
        throw CoreError(std::string(kErrText2Query) + "text2query 档关系嵌套超限（" + counts + "）");
    throw CoreError("关系嵌套超限（" + counts + "）——拒绝静默降级");
}

// `path` is `name` or a path below it.
bool names(std::string_view path, std::string_view name) {
    // The boundary check stops a plain prefix from matching: for name "total", the paths "total"
    // and "total.x" match but "totals" does not.
    return path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '.');
}

// A non-object sort has no dotted key.
bool has_dotted_key(const Json& sort) {
    if (!sort.is_object()) return false;
    for (const auto& [key, _] : sort.get_ref<const JsonObject&>())
        if (key.find('.') != std::string::npos) return true;
    return false;
}

// {"$match": c} for one condition, {"$match": {"$and": [...]}} for several.
Json match_stage(JsonArray&& conditions) {
    // A single condition goes into "$match" as it is, without an "$and" around it.
    if (conditions.size() == 1) return util::stage(fmt::kMatch, std::move(conditions.front()));
    return util::stage(fmt::kMatch, object1(fmt::kAnd, Json(std::move(conditions))));
}

// The let object binds one variable, let_var, to let_expr; the sub-pipeline reads it as "$$" +
// let_var through rel_match_expr.
Json lookup_stage(std::string_view as, std::string_view from, std::string_view let_var, Json let_expr,
                  JsonArray&& sub) {
    // "as" < "from" < "let" < "pipeline": each member appended at the end.
    Json arg = Json::object();
    auto& obj = arg.get_ref<JsonObject&>();
    obj.emplace_hint(obj.end(), fmt::kAs, Json(as));
    obj.emplace_hint(obj.end(), fmt::kFrom, Json(from));
    obj.emplace_hint(obj.end(), fmt::kLet, object1(let_var, std::move(let_expr)));
    obj.emplace_hint(obj.end(), fmt::kPipeline, Json(std::move(sub)));
    return util::stage(fmt::kLookup, std::move(arg));
}

// The level's "$project": "_id", the selected fields, the nested selection
// names and the dependencies of selected function computes.
Json level_projection(const PlanEnv& env, const ast::RelAst& selection, const Schema& target) {
    Json proj = Json::object();
    auto& p = proj.get_ref<JsonObject&>();
    p.emplace("_id", kOne);
    // Records whether any projected path contains a dot, so drop_covered_paths runs only when such
    // a path exists.
    bool dotted = false;
    for (const std::string& f : selection.fields) {
        p.emplace(f, kOne);
        dotted = dotted || f.find('.') != std::string::npos;
    }
    // Nested relation names are kept because build_lookup places this "$project" after the nested
    // lookups, so their joined output must pass through it.
    for (const ast::RelSel& sel : selection.relations) p.emplace(sel.name, kOne);
    for (const std::string& f : selection.fields) {
        const schema::ComputeDef* c = target.compute(f);
        // Only computes with a function have dependencies to fetch. A selected aggregate compute
        // is kept by its own name at the step above, because its "$addFields" stage comes before
        // this projection.
        if (!c || !c->fn) continue;
        for (const std::string& d : c->depends) {
            p.emplace(d, kOne);
            dotted = dotted || d.find('.') != std::string::npos;
        }
    }
    if (dotted) projection::drop_covered_paths(p);
    // The same read trimming as at the root: a compute's dependency the
    // caller may not read is not fetched, so the compute does not see it.
    projection::drop_unreadable(p, target, env.access(target));
    // This runs after the readability trim, so what it adds is not removed by that trim.
    projection::add_creator_dependency(p, selection.fields, selection.relations, target, env);
    return proj;
}

// The aggregate expression of one operator over the joined array `as`.
Json agg_expr(const schema::AggDef& agg, const std::string& as) {
    // "$" + as + "." + field gives the array of that field's values across the joined rows. For a
    // count the field is not used.
    const std::string values = dollar(as) + "." + agg.field;
    switch (agg.op) {
        case schema::AggOp::Count:
        case schema::AggOp::Sum: {
            // "$ifNull" turns a missing joined array into [], so "$size" always gets an array.
            Json joined = object1(fmt::kIfNull, Json::array({dollar(as), Json::array()}));
            Json size = object1(fmt::kSize, std::move(joined));
            if (agg.op == schema::AggOp::Count) return size;
            // An empty relation sums to null, like the other accumulators.
            Json empty = object1(fmt::kEq, Json::array({std::move(size), Json(std::uint64_t{0})}));
            return object1(fmt::kCond, Json::array({std::move(empty), Json(), object1(fmt::kSum, values)}));
        }
        case schema::AggOp::Avg:
        case schema::AggOp::Min:
        case schema::AggOp::Max: return object1(schema::agg_op_name(agg.op), values);
    }
    // Reached only for an operator value outside the enum's cases.
    internal_error("unknown aggregate operator");
}

}  // namespace

// For an array local field, a missing or non-array value becomes [], so the sub-pipeline's "$in"
// always gets an array. A missing scalar local field becomes null.
Json rel_let_expr(std::string_view local_field, bool is_array) {
    const std::string l = dollar(local_field);
    if (is_array) return object1(fmt::kCond, Json::array({object1(fmt::kIsArray, l), l, Json::array()}));
    return object1(fmt::kIfNull, Json::array({l, Json()}));
}

Json rel_match_expr(std::string_view foreign_field, std::string_view let_var, bool is_array) {
    std::string var;
    var.reserve(let_var.size() + 2);
    var.append("$$").append(let_var);
    Json pair = Json::array({dollar(foreign_field), var});
    // For an array local field, "$in" matches a joined row whose foreign value is any element of
    // the parent's array. Otherwise "$eq" needs an exact match.
    return object1(fmt::kExpr, object1(is_array ? fmt::kIn : fmt::kEq, std::move(pair)));
}

Json unwind_stage(std::string_view name) {
    Json arg = Json::object();
    auto& obj = arg.get_ref<JsonObject&>();
    obj.emplace_hint(obj.end(), fmt::kPath, dollar(name));
    // With preserveNullAndEmptyArrays, a parent row whose to-one relation matched nothing is kept,
    // not dropped.
    obj.emplace_hint(obj.end(), fmt::kPreserveEmpty, true);
    return util::stage(fmt::kUnwind, std::move(arg));
}

bool is_array_local_field(const Schema& schema, std::string_view field) {
    const schema::FieldDef* f = schema.field(field);
    // An undeclared field counts as not an array.
    return f && f->type == "array";
}

[[noreturn]] void fail_undeclared_relation(std::string_view name, std::string_view model) {
    throw CoreError("关系 \"" + std::string(name) + "\" 未在 schema \"" + std::string(model) + "\" 中定义");
}

// Both restrictions go into the same condition list, so match_stage combines them with the join
// and the selection's condition under one "$and".
void push_row_conditions(JsonArray& conditions, const env::AccessView& access) {
    // Without a context neither restriction exists.
    if (access.owner_condition()) conditions.push_back(*access.owner_condition());
    if (access.read_row_condition()) conditions.push_back(*access.read_row_condition());
}

Json build_lookup(const PlanEnv& env, const Json& params, const LookupLevel& level) {
    const ast::RelAst& selection = level.selection;
    const RelationDef& relation = level.relation;
    const Schema& target = env.model(relation.model);
    const types::Profile profile = env.profile();
    const bool t2q = env.text2query();
    const Json* condition = util::set_param(params, selection.param(fmt::kArgCondition));
    const Json* sort = util::set_param(params, selection.param(fmt::kArgSort));
    const Json* skip = util::set_param(params, selection.param(fmt::kArgSkip));
    // The limit is clamped for the profile. A clamped value of null counts as no limit.
    const std::optional<Json> limit_value =
        util::clamp_t2q_limit(profile, util::param(params, selection.param(fmt::kArgLimit)));
    const Json* limit = limit_value && !limit_value->is_null() ? &*limit_value : nullptr;
    // A level pages when it has a limit or a skip. Only a paging level counts toward the paging
    // limit.
    const bool pages = limit || skip;

    // Depth counts the levels above this one. In the standard profile, depths 0 through 9 are
    // built and depth 10 fails. Example: paging_depth 4 fails only if this level pages as well.
    if (level.depth >= (t2q ? kMaxDepthT2q : kMaxDepth) || (level.paging_depth >= kMaxPagingDepth && pages))
        fail_nesting(t2q, level.depth, level.paging_depth);

    std::string let_var;
    let_var.reserve(fmt::kRelLetPrefix.size() + relation.local_field.size());
    let_var.append(fmt::kRelLetPrefix).append(relation.local_field);
    // The local field belongs to the parent model, so its array type is looked up in the parent
    // schema, not the target.
    const bool is_array = is_array_local_field(level.parent, relation.local_field);
    const env::AccessView& access = env.access(target);

    JsonArray conditions;
    // The join condition comes first; the caller's condition and the row restrictions are added
    // after it.
    conditions.push_back(rel_match_expr(relation.foreign_field, let_var, is_array));
    if (condition) {
        types::validate_condition(*condition);
        schema::validate_condition_shape(target, *condition, profile);
        // A predicate would reach the sub-pipeline unplanned and match on a
        // field that does not exist.
        if (schema::has_relation_predicate(target, *condition))
            throw CoreError("关系 " + std::string(level.name) +
                            " 的 $condition 不支持关系聚合谓词（关系聚合谓词仅可用于根查询的 $condition）");
        // The condition's fields are checked against the caller's read access before it joins the
        // "$match".
        access.ensure_condition_readable(*condition);
        conditions.push_back(*condition);
    }
    push_row_conditions(conditions, access);

    JsonArray sub;
    sub.push_back(match_stage(std::move(conditions)));

    bool deferred = false;
    if (sort) {
        schema::validate_sort_shape(target, *sort, profile);
        access.ensure_sort_readable(*sort);
        // When ordering is deferred, skip and limit move with it. The nested lookups then run for
        // every matched row, not only for the page.
        deferred = has_dotted_key(*sort);
    }
    LevelAggregates aggregates = level_aggregates(env, target, selection.fields, sort);
    // Clearing after the move makes the later call at the end a no-op when the stages were already
    // placed, so aggregate stages are never appended twice.
    auto append_aggregates = [&] {
        for (Json& s : aggregates.stages) sub.push_back(std::move(s));
        aggregates.stages.clear();
    };
    if (!deferred) {
        // A sort by an aggregate needs its value in place before "$sort". Otherwise the aggregates
        // wait until after paging, so they are computed only for the rows on the page.
        if (aggregates.before_order) append_aggregates();
        util::append_order(sub, sort, skip, limit);
    }

    for (const ast::RelSel& nested : selection.relations) {
        const RelationDef* rel = target.relation(nested.name);
        if (!rel) fail_undeclared_relation(nested.name, target.name);
        // Each nested level is one level deeper. Its paging depth grows only when this level
        // pages. Example: a limited level at paging depth 3 passes 4, and the nested level fails
        // only if it also pages.
        sub.push_back(build_lookup(env, params,
                                   {nested.name, nested.ast, *rel, target, level.depth + 1,
                                    level.paging_depth + (pages ? 1 : 0)}));
        // A to-one join yields an array of at most one row; the unwind turns it into a
        // sub-document.
        if (rel->rel_type == fmt::kRelOne) sub.push_back(unwind_stage(nested.name));
    }

    if (deferred) {
        if (aggregates.before_order) append_aggregates();
        util::append_order(sub, sort, skip, limit);
    }
    append_aggregates();
    // With no fields listed, no "$project" is added and the joined rows keep all their fields.
    if (!selection.fields.empty())
        sub.push_back(util::stage(fmt::kProject, level_projection(env, selection, target)));

    return lookup_stage(level.name, target.collection, let_var, rel_let_expr(relation.local_field, is_array),
                        std::move(sub));
}

JsonArray build_agg_stages(const PlanEnv& env, const Schema& schema, const NameSet& selected) {
    JsonArray stages;
    // An empty selection returns before any access view is fetched.
    if (selected.empty()) return stages;
    const env::AccessView& access = env.access(schema);
    Json values = Json::object();
    for (const auto& [cname, compute] : schema.computes) {
        if (!compute.agg || !selected.contains(cname)) continue;
        // When a readable set exists, a selected compute outside it is skipped without an error. A
        // missing set means no such restriction.
        if (access.readable_computes() && !access.readable_computes()->contains(cname)) continue;

        const schema::AggDef& agg = *compute.agg;
        const RelationDef* rel = schema.relation(agg.relation);
        if (!rel) internal_error("aggregate over a relation the model does not declare");
        const Schema& target = env.model(rel->model);
        const env::AccessView& target_access = env.access(target);

        // Under a context, the relation and the aggregated field must be readable; a count without
        // a field needs only the relation. Then the target model itself must be readable.
        if (env.ctx) {
            const bool field_ok = agg.field.empty() || target_access.field_readable(agg.field);
            if (!field_ok || !access.relation_readable(agg.relation)) throw CoreError(std::string(kNoAccess));
            target_access.ensure_readable();
        }

        const bool is_array = is_array_local_field(schema, rel->local_field);
        JsonArray conditions;
        // Every aggregate uses the same let variable name, and each lookup binds it separately.
        conditions.push_back(rel_match_expr(rel->foreign_field, fmt::kAggLetVar, is_array));
        push_row_conditions(conditions, target_access);
        JsonArray sub;
        // The sub-pipeline has only this "$match", so the joined rows come in whole under `as`.
        sub.push_back(match_stage(std::move(conditions)));

        // The prefixed array name keeps the joined rows apart from the compute's own name, which
        // "$addFields" sets.
        const std::string as = std::string(fmt::kAggArrayPrefix) + cname;
        Json expr = agg_expr(agg, as);
        stages.push_back(lookup_stage(as, target.collection, fmt::kAggLetVar,
                                      rel_let_expr(rel->local_field, is_array), std::move(sub)));
        values[cname] = std::move(expr);
    }
    // All values are set in one "$addFields" after every lookup, because each expression reads its
    // lookup's array.
    if (!values.empty()) stages.push_back(util::stage(fmt::kAddFields, std::move(values)));
    return stages;
}


NameSet sorted_aggregates(const Schema& schema, const Json* sort) {
    NameSet out;
    // A null or non-object sort names no aggregate.
    if (!sort || !sort->is_object()) return out;
    for (const auto& [cname, compute] : schema.computes) {
        if (!compute.agg) continue;
        for (const auto& [key, _] : sort->get_ref<const JsonObject&>())
            if (names(key, cname)) {
                out.insert(cname);
                break;
            }
    }
    return out;
}

LevelAggregates level_aggregates(const PlanEnv& env, const Schema& schema, const std::vector<std::string>& fields,
                                 const Json* sort) {
    LevelAggregates out;
    NameSet wanted;
    for (const auto& [cname, compute] : schema.computes) {
        if (!compute.agg) continue;
        // Matching uses names(), so a selected path "c.x" also selects the aggregate compute "c".
        for (const std::string& f : fields)
            if (names(f, cname)) {
                wanted.insert(cname);
                break;
            }
    }
    const NameSet sorted = sorted_aggregates(schema, sort);
    if (!sorted.empty()) {
        // Ordering by a value reveals it.
        if (const OptNameSet& readable = env.access(schema).readable_computes())
            for (const std::string& name : sorted)
                if (!readable->contains(name)) throw CoreError(std::string(kNoAccess));
        wanted.insert(sorted.begin(), sorted.end());
        out.before_order = true;
    }
    // Sorted and selected computes share one set, so a compute that is both gets one lookup.
    if (!wanted.empty()) out.stages = build_agg_stages(env, schema, wanted);
    return out;
}

}  // namespace kelvara::pipeline::lookup
