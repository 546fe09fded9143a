// The per-document pass: defaults, synchronous computes, relation descent
// and trimming.
//
// Choices beyond the plain selection rules:
//  - the read rules of a declared field also govern its dotted sub-paths, so
//    a caller who may not read "profile" does not read "profile.lang";
//  - an object field selected whole is not cut back to sub-paths that are
//    selected beside it (the projection fetches it whole as well);
//  - a relation selected twice is descended once, by its later selection,
//    which is the one the pipeline joins.
#include "computes/run/sync.hpp"

#include "computes/defaults.hpp"
#include "error/core_error.hpp"
#include "json/members.hpp"
#include "permission/rules.hpp"
#include "pipeline/flatten.hpp"

#include <algorithm>

namespace kelvara::computes::run::sync {

namespace {

using json::erase_member;
using json::missing_or_null;
using permission::path_head;

// Sets `value` under `key` unless the object holds a non-null value there;
// one search whether the key is present or not.
void fill_gap(JsonObject& obj, const std::string& key, const Json& value) {
    auto it = obj.lower_bound(key);
    if (it == obj.end() || it->first != key) obj.emplace_hint(it, key, value);
    else if (it->second.is_null()) it->second = value;
}

// Byte order of two keys; keys mostly differ in their first byte, which
// then decides without a call to compare the rest.
bool key_less(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// A selected dotted path's object field: its own default and the defaults of
// the selected sub-fields that its declaration describes.
struct NodePlan::DottedDefault {
    std::string head;
    std::vector<std::string> rests;
    const Json* head_default = nullptr;
    std::vector<std::pair<std::string, Json>> rest_defaults;
};

// A relation selection that is descended into.
struct NodePlan::Child {
    std::string name;
    bool one = false;                  // to-one: a missing member becomes null, not []
    bool keep_id = false;              // "_id" was selected in the relation
    std::string model;                 // the target model
    std::unique_ptr<NodePlan> plan;    // null when the target model is not registered
};

// A read list with the "creator" grant: decided per document.
struct NodePlan::DocRule {
    const OptRoleList* read;
    std::vector<std::string> names;    // members removed when it denies
};

void run_computes(Json& document, const cache::Cache& cache, const env::FnRegistry* callbacks) {
    if (cache.sync.empty()) return;
    if (!callbacks) throw CoreError(defaults::missing_callback_message(cache.sync.front().name));
    for (const cache::ComputeEntry& e : cache.sync) {
        Json value = callbacks->call_sync(e.fn_ref, document);
        if (document.is_object()) document.get_ref<JsonObject&>().insert_or_assign(e.name, std::move(value));
    }
    if (!document.is_object()) return;
    auto& obj = document.get_ref<JsonObject&>();
    for (const cache::ComputeEntry& e : cache.sync) {
        if (!missing_or_null(obj, e.name)) continue;
        auto d = cache.compute_defaults.find(e.name);
        if (d != cache.compute_defaults.end()) obj.insert_or_assign(e.name, d->second);
    }
}

NodePlan::NodePlan(std::vector<std::string> fields, std::vector<pipeline::ast::RelSel> relations,
                   const schema::Schema& schema, const env::PlanEnv& env)
    : schema_(schema), env_(env), access_(env.access(schema)), cache_(cache::ensure_cache(schema)) {
    pipeline::flatten_object_fields(fields, relations, schema);

    // Defaults: the selected names, then what the synchronous computes read.
    NameSet seen;
    auto add_default = [&](const std::string& name) {
        if (!seen.insert(name).second) return;
        const std::string_view head = path_head(name);
        if (head.size() == name.size()) {
            auto it = cache_.field_defaults.find(name);
            if (it != cache_.field_defaults.end()) plain_defaults_.push_back(&*it);
            return;
        }
        auto group = std::find_if(dotted_defaults_.begin(), dotted_defaults_.end(),
                                  [&](const DottedDefault& g) { return g.head == head; });
        if (group == dotted_defaults_.end()) {
            dotted_defaults_.emplace_back().head = head;
            group = std::prev(dotted_defaults_.end());
        }
        group->rests.emplace_back(name.substr(head.size() + 1));
    };
    for (const std::string& f : fields) add_default(f);
    for (const cache::ComputeEntry& e : cache_.sync)
        for (const std::string& d : e.depends) add_default(d);
    // In byte order, as the members they are matched against.
    std::sort(plain_defaults_.begin(), plain_defaults_.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (DottedDefault& g : dotted_defaults_) {
        auto it = cache_.field_defaults.find(g.head);
        if (it != cache_.field_defaults.end()) g.head_default = &it->second;
        const schema::FieldDef* f = schema.field(g.head);
        if (!f || f->type != "object" || !f->fields) continue;
        for (const std::string& rest : g.rests)
            if (const Json* spec = json::member(*f->fields, rest))
                if (auto d = defaults::raw_field_default(*spec)) g.rest_defaults.emplace_back(rest, std::move(*d));
    }

    // Readable sets, absent without a context.
    const env::AccessView& access = env.access(schema);
    const OptNameSet& readable_fields = access.readable_fields();
    const OptNameSet& readable_computes = access.readable_computes();
    const OptNameSet& readable_relations = access.readable_relations();
    const bool ctx = env.ctx != nullptr;
    // What the caller may not read is hidden from the synchronous computes.
    if (readable_fields && !cache_.sync.empty())
        for (const auto& [name, _] : schema.fields)
            if (!readable_fields->contains(name)) hidden_.push_back(name);

    // Relation descent. Of two selections of one relation only the later
    // is descended, as only the later one is joined into the document:
    // walking both would trim away what the later one fetched.
    for (auto sel_it = relations.begin(); sel_it != relations.end(); ++sel_it) {
        pipeline::ast::RelSel& sel = *sel_it;
        if (std::any_of(std::next(sel_it), relations.end(), [&](const auto& later) { return later.name == sel.name; }))
            continue;
        if (readable_relations && !readable_relations->contains(sel.name)) continue;
        const schema::RelationDef* rel = schema.relation(sel.name);
        if (!rel) continue;
        Child& c = children_.emplace_back();
        c.name = sel.name;
        c.one = rel->rel_type == "one";
        c.keep_id = contains(sel.ast.fields, "_id");
        c.model = rel->model;
        if (const schema::Schema* target = env.registry.find(rel->model))
            c.plan = std::make_unique<NodePlan>(std::move(sel.ast.fields), std::move(sel.ast.relations), *target, env);
    }

    // Trimming: what may stay in every document.
    NameSet allowed;
    allowed.insert("_id");
    for (const std::string& f : fields) {
        allowed.insert(f);
        allowed.emplace(path_head(f));
    }
    for (const pipeline::ast::RelSel& sel : relations) allowed.insert(sel.name);
    if (ctx) {
        for (const std::string& f : fields) {
            if (f == "_id") continue;
            const std::string_view head = path_head(f);
            const schema::FieldDef* field = schema.field(head);
            const bool dotted = head.size() != f.size();
            if (field && readable_fields && !readable_fields->contains(head)) {
                allowed.erase(f);
                if (dotted) allowed.erase(std::string(head));
            } else if (field && permission::names_creator(field->read)) {
                doc_rules_.push_back({&field->read, dotted ? std::vector{f, std::string(head)} : std::vector{f}});
            }
            if (dotted) continue;
            if (const schema::ComputeDef* c = schema.compute(f)) {
                if (readable_computes && !readable_computes->contains(f)) allowed.erase(f);
                else if (permission::names_creator(c->read) && allowed.contains(f)) doc_rules_.push_back({&c->read, {f}});
            }
        }
        for (const pipeline::ast::RelSel& sel : relations) {
            if (readable_relations && !readable_relations->contains(sel.name)) {
                allowed.erase(sel.name);
                continue;
            }
            const schema::RelationDef* rel = schema.relation(sel.name);
            if (rel && permission::names_creator(rel->read)) doc_rules_.push_back({&rel->read, {sel.name}});
        }
    }

    allowed_.assign(allowed.begin(), allowed.end());

    // Sub-paths of an object field selected in part; a field selected whole
    // stays whole.
    for (const std::string& f : fields) {
        const std::string_view head = path_head(f);
        if (head.size() == f.size() || contains(fields, head)) continue;
        auto group = std::find_if(pruned_.begin(), pruned_.end(), [&](const auto& g) { return g.first == head; });
        if (group == pruned_.end()) group = pruned_.insert(pruned_.end(), {std::string(head), {}});
        group->second.insert(f.substr(head.size() + 1));
    }

    plain_ = cache_.sync.empty() && doc_rules_.empty() && hidden_.empty() && pruned_.empty() &&
             dotted_defaults_.empty() &&
             std::all_of(children_.begin(), children_.end(), [](const Child& c) { return c.plan && c.plan->plain(); });
}

NodePlan::~NodePlan() = default;

std::size_t NodePlan::child_count() const { return children_.size(); }

NodePlan::ChildView NodePlan::child(std::size_t i) const {
    const Child& c = children_[i];
    return {c.name, c.one, c.keep_id, c.plan.get()};
}

bool NodePlan::calls_back() const {
    return !cache_.sync.empty() ||
           std::any_of(children_.begin(), children_.end(), [](const Child& c) { return c.plan && c.plan->calls_back(); });
}

void NodePlan::fill_defaults(JsonObject& doc) const {
    // Defaults and members are both in byte order: one merged walk, with an
    // insertion only where a default is missing.
    JsonMember* it = doc.begin();
    for (const auto* d : plain_defaults_) {
        const std::string_view key = d->first;
        while (it != doc.end() && key_less(it->first, key)) ++it;
        if (it != doc.end() && it->first == key) {
            if (it->second.is_null()) it->second = d->second;
            ++it;
        } else {
            it = doc.emplace_hint(it, key, d->second) + 1;
        }
    }
    for (const DottedDefault& g : dotted_defaults_) {
        if (g.head_default) fill_gap(doc, g.head, *g.head_default);
        if (g.rest_defaults.empty()) continue;
        auto it = doc.find(g.head);
        if (it == doc.end() || !it->second.is_object()) continue;
        auto& sub = it->second.get_ref<JsonObject&>();
        for (const auto& [rest, value] : g.rest_defaults) fill_gap(sub, rest, value);
    }
}

void NodePlan::descend(Json& document) const {
    for (const Child& c : children_) {
        if (!c.plan) {
            // The lookup fails only once a document needs the relation.
            env_.model(c.model);
            internal_error("relation target registered during a call");
        }
        if (!document.is_object()) continue;
        auto& doc = document.get_ref<JsonObject&>();
        auto it = doc.find(c.name);
        if (it == doc.end() || it->second.is_null()) {
            doc.insert_or_assign(c.name, c.one ? Json() : Json::array());
            continue;
        }
        Json& member = it->second;
        if (member.is_array()) {
            for (Json& e : member) {
                c.plan->process(e);
                if (!c.keep_id && e.is_object()) erase_member(e.get_ref<JsonObject&>(), "_id");
            }
        } else if (member.is_object()) {
            c.plan->process(member);
            if (!c.keep_id) erase_member(member.get_ref<JsonObject&>(), "_id");
        }
    }
}

std::vector<const std::string*> NodePlan::denied(const Json& document) const {
    std::vector<const std::string*> out;
    for (const DocRule& r : doc_rules_)
        if (!access_.admits(*r.read, &document))
            for (const std::string& n : r.names) out.push_back(&n);
    return out;
}

void NodePlan::hide(JsonObject& doc, const std::vector<const std::string*>& denied) const {
    for (const std::string& name : hidden_) erase_member(doc, name);
    for (const std::string* name : denied) erase_member(doc, *name);
}

void NodePlan::trim(Json& document, const std::vector<const std::string*>& denied) const {
    // Members and allowed names are both in byte order: one merged walk.
    auto& doc = document.get_ref<JsonObject&>();
    auto allowed = allowed_.begin();
    for (auto it = doc.begin(); it != doc.end();) {
        while (allowed != allowed_.end() && key_less(*allowed, it->first)) ++allowed;
        const bool keep = allowed != allowed_.end() && *allowed == it->first &&
                          std::none_of(denied.begin(), denied.end(), [&](const std::string* n) { return *n == it->first; });
        it = keep ? std::next(it) : erase_member(doc, it);
    }
    for (const auto& [head, rests] : pruned_) {
        auto it = doc.find(head);
        if (it == doc.end() || !it->second.is_object()) continue;
        auto& sub = it->second.get_ref<JsonObject&>();
        for (auto m = sub.begin(); m != sub.end();) m = rests.contains(m->first) ? std::next(m) : erase_member(sub, m);
    }
}

void NodePlan::process(Json& document) const {
    if (document.is_null()) return;
    // The per-document rules read the document as fetched, before a compute
    // or the trimming changes it.
    std::vector<const std::string*> denied_here;
    if (document.is_object()) {
        fill_defaults(document.get_ref<JsonObject&>());
        denied_here = denied(document);
        if (!cache_.sync.empty()) hide(document.get_ref<JsonObject&>(), denied_here);
    }
    run_computes(document, cache_, env_.callbacks);
    descend(document);
    if (document.is_object()) trim(document, denied_here);
}

void process_node(Json& document, std::vector<std::string> fields, std::vector<pipeline::ast::RelSel> relations,
                  const schema::Schema& schema, const env::PlanEnv& env) {
    NodePlan(std::move(fields), std::move(relations), schema, env).process(document);
}

}  // namespace kelvara::computes::run::sync
