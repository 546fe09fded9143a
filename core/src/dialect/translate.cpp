// Dispatch by command kind, and the schema and table a command addresses.
//
// Read kinds go to translate_select with the warnings and unsupported lists.
// A kind without a translator fails before its model is looked up.
#include "dialect/translate.hpp"

#include "dialect/read_sql/bind.hpp"
#include "dialect/read_sql/group_sql.hpp"
#include "dialect/read_sql/select_sql.hpp"
#include "dialect/sql_stmt.hpp"
#include "dialect/sql_dialect.hpp"
#include "dialect/write_sql/insert.hpp"
#include "dialect/write_sql/update.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::translate {

namespace {

// schema refers to an entry of the registry, so a Target must not outlive the registry it was
// located in.
struct Target {
    const schema::Schema& schema;
    read_sql::Table table;
    std::string sql;  // the table's qualified name
};

// A missing source is looked up as "default", a missing namespace as none and a missing collection
// as the empty name. The table's namespace is the command's, else the schema's, else empty.
Target locate(const Dialect& d, const Json& cmd, const schema::Registry& registry) {
    const auto source = json::string_member(cmd, format::kSource);
    const auto ns = json::string_member(cmd, format::kNamespace);
    const auto collection = json::string_member(cmd, format::kCollection);
    const schema::Schema& schema =
        registry.get_for_command(source ? std::string_view(*source) : std::string_view("default"),
                                 ns ? std::optional<std::string_view>(*ns) : std::nullopt,
                                 collection ? std::string_view(*collection) : std::string_view());
    // A namespace on the command overrides the schema's own.
    read_sql::Table table{&schema, ns ? std::string(*ns) : schema.namespace_ ? *schema.namespace_ : std::string()};
    // An empty namespace passes nullptr, which leaves the table name unqualified.
    std::string sql = qualified_table(d, table.ns.empty() ? nullptr : &table.ns, schema.collection);
    return {schema, std::move(table), std::move(sql)};
}

// Also reached with an empty kind when the command has no string "kind".
[[noreturn]] void unsupported_kind(std::string_view kind) {
    throw CoreError("translate: 未支持的命令 kind = " + std::string(kind));
}

// The null is a function-local static, so the returned reference stays valid after the call.
const Json& member_or_null(const Json& cmd, std::string_view key) {
    static const Json null_value;
    const Json* v = json::member(cmd, key);
    return v ? *v : null_value;
}

// Binds the read into its plan, then writes the plan's one statement.
std::vector<SqlStmt> translate_select(const Dialect& d, std::string_view kind, const Json& cmd,
                                      const schema::Registry& registry, std::vector<std::string>& warnings,
                                      JsonArray& unsupported, const computes::run::sync::NodePlan* finish) {
    Target target = locate(d, cmd, registry);
    // A finish plan built for another schema, compared by name, is dropped, and the read is
    // written as if none were given.
    if (finish && finish->schema().name != target.schema.name) finish = nullptr;
    // A missing or non-array pipeline binds as no stages. Binding yields either a grouped plan,
    // written without finish, or a select plan.
    if (kind == format::kAggregate) {
        static const Json no_stages = Json::array();
        const Json* pipeline = json::member(cmd, format::kPipeline);
        read_sql::ReadPlan plan = read_sql::bind_aggregate(std::move(target.table),
                                                           pipeline && pipeline->is_array() ? *pipeline : no_stages,
                                                           registry, warnings, unsupported);
        if (const auto* group = std::get_if<read_sql::Group>(&plan))
            return {read_sql::write_group(d, *group, warnings)};
        return {read_sql::write_select(d, std::get<read_sql::Select>(plan), warnings, finish)};
    }
    // find, findOne and countDocuments share this path; a missing filter binds as null, a missing
    // projection as nullptr, and only countDocuments asks for a count.
    const read_sql::Select plan =
        read_sql::bind_find(std::move(target.table), member_or_null(cmd, format::kFilter),
                            json::member(cmd, format::kProjection), kind == format::kCountDocuments);
    return {read_sql::write_select(d, plan, warnings, finish)};
}

// Members a write reads; a missing one is an empty object.
const Json& member_or_empty(const Json& cmd, std::string_view key) {
    static const Json empty = Json::object();
    const Json* v = json::member(cmd, key);
    return v ? *v : empty;
}

// Only findOneAndUpdate reaches the final call, since translate sends no other write kind here.
std::vector<SqlStmt> translate_write(const Dialect& d, std::string_view kind, const Json& cmd,
                                     const schema::Registry& registry) {
    const Target target = locate(d, cmd, registry);
    const schema::Schema& s = target.schema;
    if (kind == format::kInsertOne) return write_sql::build_insert(d, s, target.sql, member_or_empty(cmd, format::kDoc));
    if (kind == format::kInsertMany) {
        // upsertById counts only when it is a boolean true; a missing docs member is passed as
        // null.
        const Json* overwrite = json::member(cmd, "upsertById");
        return write_sql::build_insert_many(d, s, target.sql, member_or_null(cmd, format::kDocs),
                                        overwrite && overwrite->is_boolean() && overwrite->get<bool>());
    }
    // A missing filter is the empty object; delete returns before the update member is looked up.
    const Json& filter = member_or_empty(cmd, format::kFilter);
    if (kind == format::kDeleteMany) return write_sql::translate_delete_many(d, s, target.sql, filter);
    const Json& update = member_or_empty(cmd, format::kUpdate);
    if (kind == format::kUpdateMany) return write_sql::translate_update_many(d, s, target.sql, filter, update);
    return write_sql::translate_find_one_and_update(d, s, target.sql, filter, update,
                                                member_or_empty(cmd, format::kOptions));
}

}  // namespace

// Warnings and unsupported stages are gathered across the whole command; any throw leaves them
// unreturned.
Json translate(Backend backend, const Json& cmd, const schema::Registry& registry,
               const computes::run::sync::NodePlan* finish) {
    const Dialect& d = dialect_of(backend);
    const auto kind = json::string_member(cmd, format::kKind);
    const std::string_view k = kind ? std::string_view(*kind) : std::string_view();
    std::vector<std::string> warnings;
    JsonArray unsupported;
    std::vector<SqlStmt> stmts;
    if (k == format::kFind || k == format::kFindOne || k == format::kCountDocuments || k == format::kAggregate)
        stmts = translate_select(d, k, cmd, registry, warnings, unsupported, finish);
    else if (k == format::kInsertOne || k == format::kInsertMany || k == format::kDeleteMany ||
             k == format::kUpdateMany || k == format::kFindOneAndUpdate)
        stmts = translate_write(d, k, cmd, registry);
    else
        unsupported_kind(k);

    Json out = Json::object();
    out["backend"] = std::string(backend.name());
    Json list = Json::array();
    // to_value is rvalue-qualified, so each statement is moved from and stmts must not be read
    // afterwards.
    for (auto& s : stmts) list.push_back(std::move(s).to_value());
    out["stmts"] = std::move(list);
    // Only aggregate binding fills unsupported; writes and finds leave it an empty array.
    out["unsupported"] = Json(std::move(unsupported));
    Json w = Json::array();
    for (auto& s : warnings) w.push_back(std::move(s));
    out["warnings"] = std::move(w);
    return out;
}

}  // namespace kelvara::dialect::translate
