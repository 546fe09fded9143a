// The cut decisions of a federated query.
//
// Nested selections are walked before their own relation is decided, so a
// cut inside a cut relation is found (and keyed) first; every edge names the
// root unit as parent, with the path from the root rows, and the merge
// attaches shorter paths first.
//
// Two things cannot cross a cut and are refused rather than planned in the
// wrong source: an aggregate computed field over a cut relation, and a
// relation predicate in a condition over one. Either would look up a
// collection of another source from inside this unit's pipeline.
#include "federation/route.hpp"

#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/federation.hpp"
#include "format/pipeline.hpp"
#include "pipeline/util.hpp"
#include "types/validate.hpp"

namespace kelvara::federation::route {

namespace fmt = kelvara::format;
using pipeline::ast::RelSel;

namespace {

Json degradation(std::string_view code, std::string message, std::string_view hint) {
    Json d = Json::object();
    auto& o = d.get_ref<JsonObject&>();
    o.insert_or_assign(std::string(fmt::kDegCode), Json(std::string(code)));
    o.insert_or_assign(std::string(fmt::kDegHint), Json(std::string(hint)));
    o.insert_or_assign(std::string(fmt::kDegLayer), Json(std::string(fmt::kLayerFederation)));
    o.insert_or_assign(std::string(fmt::kDegMessage), Json(std::move(message)));
    return d;
}

// The relation names a condition uses as keys (relation predicates), at any
// depth of its logical groups and negations.
void predicate_relations(const schema::Schema& schema, const Json& condition, std::vector<std::string>& out) {
    if (!condition.is_object()) return;
    for (const auto& [key, value] : condition.get_ref<const JsonObject&>()) {
        if (types::is_logical_group(key)) {
            if (value.is_array())
                for (const Json& element : value.get_ref<const JsonArray&>()) predicate_relations(schema, element, out);
        } else if (key == fmt::kNot) {
            predicate_relations(schema, value, out);
        } else if (schema.relation(key)) {
            out.emplace_back(key);
        }
    }
}

bool selected(const std::vector<std::string>& fields, const std::string& name) {
    for (const std::string& f : fields)
        if (f == name) return true;
    return false;
}

}  // namespace

Loc loc_of(const schema::Schema& schema) { return {std::string(schema.source()), schema.namespace_}; }

void ensure_field(std::vector<std::string>& fields, const std::string& name) {
    for (const std::string& f : fields)
        if (f == name) return;
    fields.push_back(name);
}

Json EdgeSpec::to_value() const {
    Json e = Json::object();
    auto& o = e.get_ref<JsonObject&>();
    o.insert_or_assign(std::string(fmt::kEdgeCardinality), Json(cardinality));
    o.insert_or_assign(std::string(fmt::kEdgeForeign), Json(foreign));
    o.insert_or_assign(std::string(fmt::kEdgeKey), Json(key));
    o.insert_or_assign(std::string(fmt::kEdgeLocal), Json(local));
    o.insert_or_assign(std::string(fmt::kEdgeParent), Json(parent));
    JsonArray p;
    for (const std::string& s : path) p.push_back(Json(s));
    o.insert_or_assign(std::string(fmt::kEdgePath), Json(std::move(p)));
    o.insert_or_assign(std::string(fmt::kEdgeRel), Json(rel));
    if (strip_local || strip_foreign) {
        JsonArray strip;
        if (strip_local) strip.push_back(Json(std::string(fmt::kEdgeLocal)));
        if (strip_foreign) strip.push_back(Json(std::string(fmt::kEdgeForeign)));
        o.insert_or_assign(std::string(fmt::kEdgeStrip), Json(std::move(strip)));
    }
    return e;
}

bool Walk::stays(const Loc& from, const Loc& to) const {
    if (from.source != to.source) return false;
    const auto& sources = config.sources();
    auto it = sources.find(from.source);
    // One SQL server joins across its namespaces with qualified table names.
    if (it != sources.end() && !it->second.is_document()) return true;
    return from.namespace_ == to.namespace_;
}

void Walk::walk(const schema::Schema& schema, const Loc& loc, const pipeline::ast::Params& node_params,
                std::vector<std::string>& fields,
                std::vector<RelSel>& relations, const std::string& unit_key, const std::vector<std::string>& path,
                std::vector<std::string>* forced) {
    std::vector<RelSel> kept;
    kept.reserve(relations.size());
    std::vector<std::string> cut_rels;
    for (RelSel& sel : relations) {
        const schema::RelationDef* rel = schema.relation(sel.name);
        if (!rel || rel->model.empty()) {
            kept.push_back(std::move(sel));
            continue;
        }
        const schema::Schema& target = env.model(rel->model);
        const Loc target_loc = loc_of(target);

        std::vector<std::string> child_path = path;
        child_path.push_back(sel.name);
        std::vector<std::string> child_forced;
        walk(target, target_loc, sel.ast.params, sel.ast.fields, sel.ast.relations, unit_key, child_path, &child_forced);

        if (stays(loc, target_loc)) {
            kept.push_back(std::move(sel));
            continue;
        }
        if (rel->rel_type != "one" && rel->rel_type != "many")
            throw CoreError("跨源关系 " + schema.name + "." + sel.name + " 的 cardinality 非法（须为 one/many，实际 \"" +
                            rel->rel_type + "\"）");
        cut_rels.push_back(sel.name);

        // The join reads the local field on the parents and the foreign
        // field on the related rows, whatever the caller may read; what the
        // caller may not read is fetched for the join and removed after it.
        const bool local_hidden = env.ctx && !env.access(schema).field_readable(rel->local_field);
        const bool foreign_hidden = env.ctx && !env.access(target).field_readable(rel->foreign_field);
        // A join field the query did not select is fetched for the join
        // only, and leaves the documents after it, so that the answer is the
        // one a single source gives ("_id" is always returned).
        const bool local_extra = rel->local_field != fmt::kId && !selected(fields, rel->local_field);
        const bool foreign_extra = rel->foreign_field != fmt::kId && !selected(sel.ast.fields, rel->foreign_field);
        ensure_field(fields, rel->local_field);
        if (local_hidden && forced) ensure_field(*forced, rel->local_field);

        UnitSpec unit;
        unit.key = std::to_string(units.size() + 1);
        unit.loc = target_loc;
        unit.ast.model = target.name;
        unit.ast.params = sel.ast.params;
        unit.ast.fields = std::move(sel.ast.fields);
        ensure_field(unit.ast.fields, rel->foreign_field);
        unit.ast.relations = std::move(sel.ast.relations);
        unit.forced_fields = std::move(child_forced);
        if (foreign_hidden) ensure_field(unit.forced_fields, rel->foreign_field);

        for (std::string_view arg : {fmt::kArgSort, fmt::kArgSkip, fmt::kArgLimit})
            if (pipeline::util::set_param(params, unit.ast.param(arg)))
                degraded.push_back(degradation("crossSourceChildPaging",
                                               "跨源关系 " + schema.name + "." + sel.name + " 的 $" +
                                                   std::string(arg) + " 无法按父下推",
                                               "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"));

        EdgeSpec edge;
        edge.parent = unit_key;
        edge.key = unit.key;
        edge.rel = sel.name;
        edge.local = rel->local_field;
        edge.foreign = rel->foreign_field;
        edge.cardinality = rel->rel_type;
        edge.path = path;
        edge.strip_local = local_hidden || local_extra;
        edge.strip_foreign = foreign_hidden || foreign_extra;
        edges.push_back(std::move(edge));
        units.push_back(std::move(unit));
    }
    relations = std::move(kept);
    if (cut_rels.empty()) return;

    auto is_cut = [&](std::string_view name) {
        for (const std::string& c : cut_rels)
            if (c == name) return true;
        return false;
    };
    for (const std::string& f : fields) {
        const schema::ComputeDef* c = schema.compute(f);
        if (c && c->agg && is_cut(c->agg->relation))
            throw CoreError("跨源关系 " + schema.name + "." + c->agg->relation + " 上的聚合计算字段 " + f +
                            " 无法在取数单元内计算（拒绝静默查错数据源）");
    }
    std::vector<std::string> predicates;
    if (const Json* condition = pipeline::util::set_param(params, pipeline::ast::find_param(node_params, fmt::kArgCondition)))
        predicate_relations(schema, *condition, predicates);
    for (const std::string& r : predicates)
        if (is_cut(r))
            throw CoreError("跨源关系 " + schema.name + "." + r + " 上的关系谓词无法在取数单元内求值（拒绝静默查错数据源）");
}

void detect_cross_source_sort(const pipeline::ast::Ast& ast, const Json& params, const std::vector<EdgeSpec>& edges,
                              JsonArray& degraded) {
    const Json* sort = pipeline::util::param(params, ast.param(fmt::kArgSort));
    if (!sort || !sort->is_object()) return;
    for (const auto& [key, _] : sort->get_ref<const JsonObject&>()) {
        const std::string k(key);
        const auto dot = k.find('.');
        if (dot == std::string::npos) continue;
        const std::string head = k.substr(0, dot);
        for (const EdgeSpec& e : edges)
            if (e.path.empty() && e.rel == head) {
                degraded.push_back(degradation("crossSourceSort", "跨源排序无法下推: " + k,
                                               "排序改用本源字段，或由 Host 在内存 join 后自行排序"));
                break;
            }
    }
}

}  // namespace kelvara::federation::route
