/*
 * Plans a paged query together with a count command over the same filtered rows and tells from the
 * result whether more pages remain. The page is resolved and bound to skip and limit first, the
 * count filter then gets the access restrictions and the relation-predicate check, and the item
 * plan comes last; to_value merges everything into one object that has_more reads.
 */
#include "command/count.hpp"

#include "command/cmd.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/util.hpp"
#include "schema/shape.hpp"
#include "types/truthy.hpp"

namespace kelvara::command::count {

namespace fmt = format;

namespace {

// A relation predicate filters the items through lookups, which a plain
// count cannot express: the total would disagree with the items.
constexpr std::string_view kRelationPredicateRefused =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计";

// The value is stored under the key param_key derives from the argument reference, replacing
// whatever the caller put there.
void set_param(Json& params, const std::string& arg, Json value) {
    params.get_ref<JsonObject&>().insert_or_assign(std::string(pipeline::util::param_key(arg)), std::move(value));
}

// The caller's condition with the owner and RBAC read restrictions, or {}.
Json count_filter(const pipeline::ast::Ast& ast, const Json& params, const env::AccessView& access) {
    Json base = Json::object();
    if (const Json* c = pipeline::util::param(params, ast.param(fmt::kArgCondition)); c && types::is_truthy(*c)) base = *c;
    std::optional<Json> merged = access.restrict_read(std::move(base));
    return merged ? std::move(*merged) : Json::object();
}

}  // namespace

Json CountQueryPlan::to_value() && {
    Json out = std::move(plan).to_value();
    auto& obj = out.get_ref<JsonObject&>();
    obj.emplace(fmt::kCountCommand, std::move(count_command));
    obj.emplace(fmt::kPage, query::page_number(page.page));
    obj.emplace(fmt::kPageSize, query::page_number(page.page_size));
    return out;
}

CountQueryPlan plan_query_with_count(const env::PlanEnv& env, std::string_view gql, Json params) {
    pipeline::ast::Ast ast = pipeline::parse::parse_gql(gql);
    const schema::Schema& schema = env.model(ast.model);
    if (!params.is_object()) params = Json::object();
    const query::Page page = query::resolve_page(ast, params);

    // With page parameters given, a query lacking skip or limit arguments gets them bound to the
    // reserved page parameters, so the page always reaches the items.
    if (params.contains(fmt::kPage) || params.contains(fmt::kPageSize)) {
        if (!ast.param(fmt::kArgSkip)) ast.params.emplace(fmt::kArgSkip, "@" + std::string(fmt::kPageSkipParam));
        if (!ast.param(fmt::kArgLimit)) ast.params.emplace(fmt::kArgLimit, "@" + std::string(fmt::kPageLimitParam));
    }
    // For page 2 and pageSize 10 the skip becomes 20 and the limit 10.
    if (const std::string* skip = ast.param(fmt::kArgSkip))
        set_param(params, *skip, query::page_number(page.page * page.page_size));
    if (const std::string* limit = ast.param(fmt::kArgLimit)) set_param(params, *limit, query::page_number(page.page_size));

    Json filter = count_filter(ast, params, env.access(schema));
    if (schema::has_relation_predicate(schema, filter)) throw CoreError(std::string(kRelationPredicateRefused));

    query::QueryPlan plan = query::plan_query_ast_mut(env, ast, params);
    return {std::move(plan), cmd::cmd_count_documents(schema, std::move(filter)), page};
}

bool has_more(const Json& plan, double total) {
    auto number = [&](std::string_view key) {
        const Json* v = json::member(plan, key);
        return v && v->is_number() ? v->get<double>() : 0.0;
    };
    // Page 0, pageSize 10: total 10 gives false, total 11 true. A missing or non-number member
    // reads as 0, so without pageSize any positive total gives true.
    return (number(fmt::kPage) + 1) * number(fmt::kPageSize) < total;
}

}  // namespace kelvara::command::count
