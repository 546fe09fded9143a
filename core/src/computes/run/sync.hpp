// The per-document pass of result post-processing.
//
// For every fetched document: fill the defaults of what was selected, run
// the synchronous computes through the host callbacks, descend into the
// selected relations, and trim the document to the selection and to what the
// caller may read. Everything that depends only on the selection, the schema
// and the caller (flattened selection, defaults, readable sets, relation
// targets) is settled once in a NodePlan; only the "creator" read rules are
// decided per document, because they read the document's "createdBy".
#pragma once

#include "computes/cache.hpp"
#include "env/fn_registry.hpp"
#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "pipeline/ast.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara::computes::run::sync {

// Runs the synchronous computes of `cache` in declaration order and stores
// each value in an object document; a compute left null (or missing) then
// falls back to its type default. Throws "计算列 {} 未注册同步实现" when
// there are synchronous computes and no callbacks, and a callback's error.
void run_computes(Json& document, const cache::Cache& cache, const env::FnRegistry* callbacks);

// One selection over one schema, prepared for the caller of `env`, which
// must outlive the plan.
class NodePlan {
public:
    // Flattens object-field selections of `fields`/`relations` first. Never
    // fails: a relation whose target model is not registered fails only when
    // a document reaches it.
    NodePlan(std::vector<std::string> fields, std::vector<pipeline::ast::RelSel> relations,
             const schema::Schema& schema, const env::PlanEnv& env);
    ~NodePlan();
    NodePlan(const NodePlan&) = delete;
    NodePlan& operator=(const NodePlan&) = delete;

    // Processes one document in place (null is left alone), running
    // synchronous computes through the environment's callbacks. Throws the
    // first compute or registry error.
    void process(Json& document) const;

    const cache::Cache& cache() const { return cache_; }

    // A synchronous compute runs at this level or below it.
    bool calls_back() const;

    // Processing a document only fills the plain defaults, descends into the
    // children and trims to `allowed()`, at this level and below: no compute,
    // no per-document rule, no object field selected in part or by dotted
    // path. A host holding documents in its own objects can then do that
    // work on them directly, through the views below.
    bool plain() const { return plain_; }
    // Filled when the member is missing or null, in byte order of names.
    const std::vector<const std::pair<const std::string, Json>*>& defaults() const { return plain_defaults_; }
    // What trimming keeps, in byte order.
    const std::vector<std::string>& allowed() const { return allowed_; }
    struct ChildView {
        const std::string& name;
        bool one;            // a missing member becomes null, not []
        bool keep_id;        // the child's "_id" stays
        const NodePlan* plan;  // null when the target model is not registered (never in a plain plan)
    };
    std::size_t child_count() const;
    ChildView child(std::size_t i) const;
    const schema::Schema& schema() const { return schema_; }

private:
    struct DottedDefault;
    struct Child;
    struct DocRule;

    void fill_defaults(JsonObject& doc) const;
    void descend(Json& document) const;
    // The names the per-document rules deny in `document`.
    std::vector<const std::string*> denied(const Json& document) const;
    // Removes what the caller may not read before the computes see it.
    void hide(JsonObject& doc, const std::vector<const std::string*>& denied) const;
    void trim(Json& document, const std::vector<const std::string*>& denied) const;

    const schema::Schema& schema_;
    const env::PlanEnv& env_;
    const env::AccessView& access_;  // the model's, asked per document
    cache::Cache cache_;
    std::vector<const std::pair<const std::string, Json>*> plain_defaults_;
    std::vector<DottedDefault> dotted_defaults_;
    std::vector<Child> children_;
    std::vector<std::string> allowed_;  // what trimming keeps, in byte order
    std::vector<DocRule> doc_rules_;
    std::vector<std::string> hidden_;  // unreadable declared fields, when there are synchronous computes
    std::vector<std::pair<std::string, NameSet>> pruned_;
    bool plain_ = false;
};

// One document, one selection: the host method's entry point.
void process_node(Json& document, std::vector<std::string> fields, std::vector<pipeline::ast::RelSel> relations,
                  const schema::Schema& schema, const env::PlanEnv& env);

}  // namespace kelvara::computes::run::sync
