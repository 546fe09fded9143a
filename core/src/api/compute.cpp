// Computed fields and finalisation for the host.
#include "api/compute.hpp"

#include <optional>

#include "command/finalize.hpp"
#include "computes/defaults.hpp"
#include "computes/inject.hpp"
#include "computes/run/async.hpp"
#include "computes/run/sync.hpp"
#include "pipeline/parse.hpp"

namespace kelvara::api {

namespace inject = computes::inject;

namespace {

// {"items": [...]}, moving the list rather than copying it.
Json items_result(JsonArray&& items) {
    // The member is built directly in the fresh object from the moved list, so large result lists
    // are not copied.
    Json out = Json::object();
    out.get_ref<JsonObject&>().emplace("items", Json(std::move(items)));
    return out;
}

// The names are taken by value so that each string moves into the array, in the order given.
Json strings(std::vector<std::string> names) {
    Json out = Json::array();
    for (std::string& n : names) out.push_back(std::move(n));
    return out;
}

}  // namespace

// The document is taken by value and returned completed, so the caller's copy is never modified
// behind its back.
Json apply_write_defaults(const State& state, std::string_view model, Json doc, const env::FnRegistry* callbacks) {
    return computes::defaults::apply_defaults_and_computes(std::move(doc), state.registry.get(model), callbacks);
}

// inject_into_ast edits ast.relations in place, so the returned "ast" already carries the injected
// dependencies. With no dependencies, injection is skipped: "injectInfo" is an empty record and
// "relDeps" is [].
Json inject_depends(const State& state, std::string_view gql) {
    pipeline::ast::Ast ast = pipeline::parse::parse_gql(gql);
    const std::vector<inject::RelDep> deps = inject::collect_rel_deps(state.registry.get(ast.model));
    const inject::InjectInfo info = deps.empty() ? inject::InjectInfo{} : inject::inject_into_ast(ast.relations, deps);
    Json rel_deps = Json::array();
    for (const inject::RelDep& d : deps) rel_deps.push_back(d.to_value());
    return Json{{"ast", ast.to_value()}, {"injectInfo", info.to_value()}, {"relDeps", std::move(rel_deps)}};
}

// The items are stripped in place and then moved into the result, with no copy of the list.
Json strip_dep_injected(const Json& inject_info, JsonArray items) {
    inject::strip_dep_injected(inject::InjectInfo::from_value(inject_info), items);
    return items_result(std::move(items));
}

// The fields and relations are moved out of the parsed AST into the node processor, which finishes
// `doc` in place before it is wrapped.
Json process_node(const State& state, std::string_view gql, Json doc, const Context* ctx,
                  const env::FnRegistry* callbacks) {
    pipeline::ast::Ast ast = pipeline::parse::parse_gql(gql);
    const env::PlanEnv env = state.env(ctx, callbacks);
    computes::run::sync::process_node(doc, std::move(ast.fields), std::move(ast.relations), env.model(ast.model), env);
    return Json{{"doc", std::move(doc)}};
}

// Each selected entry gives up its fn_ref by move, and the order of selection is kept.
Json async_fn_refs(const State& state, std::string_view model, const Context* ctx) {
    std::vector<std::string> refs;
    for (auto& e : computes::run::async_::select_async_fns(state.env(ctx), state.registry.get(model)))
        refs.push_back(std::move(e.fn_ref));
    return strings(std::move(refs));
}

// The Preparer lives in an optional so that only its construction sits inside the try. If the
// postprocess is rejected, items.check() runs first, so a document that does not convert reports
// its error instead. If every document converts, the preparer's own error is rethrown.
Json prepare_query(const State& state, const Json& postprocess, ItemStream& items, const Context* ctx,
                   const env::FnRegistry* callbacks) {
    const env::PlanEnv env = state.env(ctx, callbacks);
    std::optional<command::finalize::Preparer> prepared;
    try {
        prepared.emplace(env, postprocess);
    } catch (...) {
        items.check();
        throw;
    }
    const command::finalize::Preparer& preparer = *prepared;
    // No callback may run in a call that then fails on a document that
    // does not convert, so only a pass without callbacks streams.
    items.for_each([&](Json& item) { preparer.process(item); }, !preparer.calls_back());
    // The answer carries only the function references; the processed documents stay with the
    // stream, which keeps them for the caller.
    Json out = Json::object();
    out.get_ref<JsonObject&>().emplace("fnRefs", strings(preparer.fn_refs()));
    return out;
}

// Stripping edits the moved-in list in place before it is wrapped as {"items": [...]}.
Json strip_query(const Json& postprocess, JsonArray items) {
    command::finalize::strip_query(postprocess, items);
    return items_result(std::move(items));
}

}  // namespace kelvara::api
