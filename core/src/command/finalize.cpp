// The finalisation phases around the host's asynchronous computes.
//
// prepare_query settles the selection once (NodePlan) and applies it to
// every item, so the per-item cost is the document walk itself.
#include "command/finalize.hpp"

#include "computes/inject.hpp"
#include "computes/run/async.hpp"
#include "computes/run/sync.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "pipeline/ast.hpp"

#include <algorithm>

namespace kelvara::command::finalize {

Preparer::Preparer(const env::PlanEnv& env, const Json& postprocess) : env_(env) {
    if (postprocess.is_null()) return;
    const Json* ast_value = json::member(postprocess, format::kAst);
    if (!ast_value) throw CoreError("postprocess 缺少 ast");
    pipeline::ast::Ast ast = pipeline::ast::Ast::from_value(*ast_value);
    schema_ = &env.model(ast.model);
    plan_ = std::make_unique<computes::run::sync::NodePlan>(std::move(ast.fields), std::move(ast.relations), *schema_,
                                                            env);
}

std::vector<std::string> Preparer::fn_refs() const {
    std::vector<std::string> refs;
    if (!schema_) return refs;
    for (computes::cache::ComputeEntry& e : computes::run::async_::select_async_fns(env_, *schema_))
        refs.push_back(std::move(e.fn_ref));
    return refs;
}

Prepared prepare_query(const env::PlanEnv& env, const Json& postprocess, JsonArray items) {
    const Preparer preparer(env, postprocess);
    for (Json& item : items) preparer.process(item);
    return {std::move(items), preparer.fn_refs()};
}

void strip_query(const Json& postprocess, JsonArray& items) {
    const Json* inject = json::member(postprocess, format::kInject);
    if (!inject || inject->is_null()) return;
    // The caller's own root selection is what the AST holds besides the
    // injected fields; it guards selected data from being stripped.
    const computes::inject::InjectInfo info = computes::inject::InjectInfo::from_value(*inject);
    std::vector<std::string> selected;
    if (const Json* ast = json::member(postprocess, format::kAst))
        if (const Json* fields = json::member(*ast, "fields"); fields && fields->is_array())
            for (const Json& f : *fields)
                if (f.is_string()) {
                    const auto& name = f.str();
                    if (std::find(info.fields.begin(), info.fields.end(), name) == info.fields.end())
                        selected.push_back(name);
                }
    computes::inject::strip_dep_injected(info, items, selected);
}

}  // namespace kelvara::command::finalize
