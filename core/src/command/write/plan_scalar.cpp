// The scalar reads of the write API: count and exists.
//
// A count reveals how many documents match any condition the caller writes,
// so it is a read like any other: it takes the context requirement, the
// model's read decision and the owner and RBAC row conditions of reads.
#include "command/cmd.hpp"
#include "command/write/single.hpp"
#include "error/core_error.hpp"
#include "permission/rules.hpp"
#include "rbac/decide.hpp"
#include "schema/shape.hpp"
#include "types/validate.hpp"

namespace kelvara::command::write {

Json plan_count(const env::PlanEnv& env, std::string_view model, const std::optional<Json>& filter) {
    env::check_context_requirement(env.settings, env.ctx);
    if (filter) types::validate_condition(*filter);
    const schema::Schema& schema = env.model(model);
    if (filter) {
        schema::validate_condition_shape(schema, *filter, env.profile());
        if (schema::has_relation_predicate(schema, *filter))
            throw CoreError(
                "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计");
    }
    const env::AccessView& access = env.access(schema);
    access.ensure_readable();
    if (filter) access.ensure_condition_readable(*filter);
    std::optional<Json> condition;
    if (filter && !filter->is_null()) condition = *filter;
    condition = access.restrict_read(std::move(condition));
    return cmd::cmd_count_documents(schema, condition ? std::move(*condition) : Json::object());
}

Json plan_exists(const env::PlanEnv& env, std::string_view model, const Json& condition) {
    types::validate_condition(condition);
    const schema::Schema& schema = env.model(model);
    schema::validate_condition_shape(schema, condition, env.profile());
    if (schema::has_relation_predicate(schema, condition))
        throw CoreError(
            "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果");
    Json projection = Json::object();
    projection.get_ref<JsonObject&>().insert_or_assign("_id", 1);
    return cmd::cmd_find_one(schema, condition, std::move(projection));
}

}  // namespace kelvara::command::write
