// Projection building. The walk over the root fields writes the projection
// directly, which is also its record of what was taken: a plain key is a
// field taken whole, a dotted key a sub-path. An object field selected whole
// removes its sub-paths whichever came first, and a function-compute
// dependency on a field already selected through a sub-path is skipped. A
// dependency that is itself a sub-path of a member taken whole is dropped at
// the end, so a field and its sub-path never meet in one projection.
#include "pipeline/projection.hpp"

#include "format/command.hpp"
#include "permission/rules.hpp"
#include "pipeline/white_space.hpp"

#include <string>

namespace kelvara::pipeline::projection {

namespace {

const Json kOne = Json(std::uint64_t{1});

bool has_prefix_path(std::string_view key, std::string_view head) {
    return key.size() > head.size() && key.starts_with(head) && key[head.size()] == '.';
}

}  // namespace

void drop_covered_paths(JsonObject& projection) {
    projection.erase_if([&](const auto& kv) {
        const std::string_view key = kv.first;
        for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1))
            if (projection.contains(key.substr(0, dot))) return true;
        return false;
    });
}

bool path_under_unreadable_field(const Schema& schema, const NameSet& readable, std::string_view path) {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view head = path.substr(0, dot);
    return schema.field(head) && !readable.contains(head);
}

std::optional<Json> build_projection(const ast::Ast& ast, const Schema& schema, const env::PlanEnv& env) {
    if (ast.fields.empty()) return std::nullopt;

    Json out = Json::object();
    auto& p = out.get_ref<JsonObject&>();
    bool taken = false;
    bool dotted = false;
    for (const std::string& name : ast.fields) {
        if (schema.compute(name)) continue;
        const std::size_t dot = name.find('.');
        if (dot != std::string::npos) {
            const std::string_view head = std::string_view(name).substr(0, dot);
            if (!schema.field(head)) continue;
            if (!p.contains(head)) p.emplace(name, kOne);
            taken = dotted = true;
        } else if (schema.field(name)) {
            p.emplace(name, kOne);
            taken = true;
        }
    }
    if (!taken) return std::nullopt;

    // A field taken whole covers its sub-paths, whichever came first.
    if (dotted)
        p.erase_if([&](const auto& kv) {
            const std::string_view key = kv.first;
            const std::size_t dot = key.find('.');
            return dot != std::string_view::npos && p.contains(key.substr(0, dot));
        });
    p.emplace("_id", kOne);

    // Whether `dep` is the head of a selected sub-path of a declared field.
    auto dotted_head = [&](std::string_view dep) {
        if (!dotted || dep.find('.') != std::string_view::npos || !schema.field(dep)) return false;
        for (const std::string& name : ast.fields)
            if (has_prefix_path(name, dep) && !schema.compute(name)) return true;
        return false;
    };

    for (const auto& [_, compute] : schema.computes) {
        if (!compute.fn && !compute.async_fn) continue;
        for (const std::string& dep : compute.depends) {
            if (dotted_head(dep)) continue;
            const std::size_t brace = dep.find('{');
            if (brace == std::string::npos) {
                p.emplace(dep, kOne);
                continue;
            }
            // A relation dependency such as "author { name }" needs the
            // relation's member.
            const std::string_view head = text::trim_white_space(std::string_view(dep).substr(0, brace));
            if (!head.empty()) p.emplace(std::string(head), kOne);
        }
    }

    for (const std::string& name : ast.fields) {
        const schema::ComputeDef* c = schema.compute(name);
        if (c && c->agg && !c->fn && !c->async_fn) p.insert_or_assign(name, kOne);
    }

    for (const ast::RelSel& sel : ast.relations) p.emplace(sel.name, kOne);

    // Dependencies may name a sub-path of a member taken whole.
    drop_covered_paths(p);

    drop_unreadable(p, schema, env.access(schema));
    add_creator_dependency(p, ast.fields, ast.relations, schema, env);
    return out;
}

void drop_unreadable(JsonObject& projection, const Schema& schema, const env::AccessView& access) {
    if (!access.has_context()) return;
    // Each key is judged on its own: a projection names a few fields, so the
    // model's whole readable set is not built for it.
    projection.erase_if([&](const auto& kv) {
        const std::string_view key = kv.first;
        if (key == "_id") return false;
        if (const schema::FieldDef* field = schema.field(key)) return !access.declared_field_readable(*field, key);
        const std::string_view head = permission::path_head(key);
        if (head.size() == key.size()) return false;
        const schema::FieldDef* field = schema.field(head);
        return field && !access.declared_field_readable(*field, head);
    });
}

void add_creator_dependency(JsonObject& projection, const std::vector<std::string>& fields,
                            const std::vector<ast::RelSel>& relations, const Schema& schema,
                            const env::PlanEnv& env) {
    const permission::Context* ctx = env.ctx;
    if (!ctx || projection.contains(format::kCreatedBy)) return;
    const env::AccessView& access = env.access(schema);
    auto per_document = [&](const OptRoleList& read) { return access.admits_only_as_creator(read); };
    bool needed = false;
    for (const std::string& f : fields) {
        const schema::FieldDef* field = schema.field(permission::path_head(f));
        const schema::ComputeDef* compute = schema.compute(f);
        if ((field && per_document(field->read)) || (compute && per_document(compute->read))) {
            needed = true;
            break;
        }
    }
    for (std::size_t i = 0; !needed && i < relations.size(); ++i) {
        const schema::RelationDef* rel = schema.relation(relations[i].name);
        needed = rel && per_document(rel->read);
    }
    if (!needed) return;
    if (schema.field(format::kCreatedBy)) {
        const OptNameSet& readable = env.access(schema).readable_fields();
        if (readable && !readable->contains(format::kCreatedBy)) return;
    }
    projection.emplace(std::string(format::kCreatedBy), kOne);
}

std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const Schema& schema) {
    Json out = Json::object();
    auto& p = out.get_ref<JsonObject&>();
    p.emplace("_id", kOne);
    bool added = false;
    for (const std::string& name : ast.fields) {
        if (name == "_id" || !schema.field(name)) continue;
        p.emplace(name, kOne);
        added = true;
    }
    if (!added) return std::nullopt;
    return out;
}

}  // namespace kelvara::pipeline::projection
