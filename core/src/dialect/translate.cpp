// Dispatch by command kind, and the schema and table a command addresses.
//
// Read kinds go to translate_select with the warnings and unsupported lists.
// A kind without a translator fails before its model is looked up.
#include "dialect/translate.hpp"

#include "dialect/ir.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/select/find.hpp"
#include "dialect/sql_dialect.hpp"
#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::translate {

namespace {

struct Target {
    const schema::Schema& schema;
    std::string table;
};

Target locate(const Dialect& d, const Json& cmd, const schema::Registry& registry) {
    const auto source = json::string_member(cmd, format::kSource);
    const auto ns = json::string_member(cmd, format::kNamespace);
    const auto collection = json::string_member(cmd, format::kCollection);
    const schema::Schema& schema =
        registry.get_for_command(source ? std::string_view(*source) : std::string_view("default"),
                                 ns ? std::optional<std::string_view>(*ns) : std::nullopt,
                                 collection ? std::string_view(*collection) : std::string_view());
    // A namespace on the command overrides the schema's own.
    const std::string ns_text = ns ? std::string(*ns) : std::string();
    const std::string* table_ns = ns ? &ns_text : (schema.namespace_ ? &*schema.namespace_ : nullptr);
    return {schema, qualified_table(d, table_ns, schema.collection)};
}

[[noreturn]] void unsupported_kind(std::string_view kind) {
    throw CoreError("translate: 未支持的命令 kind = " + std::string(kind));
}

const Json& member_or_null(const Json& cmd, std::string_view key) {
    static const Json null_value;
    const Json* v = json::member(cmd, key);
    return v ? *v : null_value;
}

std::vector<SqlStmt> translate_select(const Dialect& d, std::string_view kind, const Json& cmd,
                                      const schema::Registry& registry, std::vector<std::string>& warnings,
                                      JsonArray& unsupported) {
    const Target target = locate(d, cmd, registry);
    const Json& filter = member_or_null(cmd, format::kFilter);
    if (kind == format::kFind || kind == format::kFindOne)
        return select::find::translate_find(d, target.schema, target.table, filter,
                                            json::member(cmd, format::kProjection), warnings);
    if (kind == format::kAggregate) {
        static const Json no_stages = Json::array();
        const Json* pipeline = json::member(cmd, format::kPipeline);
        return select::aggregate::translate_aggregate(d, target.schema, target.table,
                                                      pipeline && pipeline->is_array() ? *pipeline : no_stages,
                                                      registry, warnings, unsupported);
    }
    return select::find::translate_count(d, target.schema, target.table, filter, warnings);
}

// Members a write reads; a missing one is an empty object.
const Json& member_or_empty(const Json& cmd, std::string_view key) {
    static const Json empty = Json::object();
    const Json* v = json::member(cmd, key);
    return v ? *v : empty;
}

std::vector<SqlStmt> translate_write(const Dialect& d, std::string_view kind, const Json& cmd,
                                     const schema::Registry& registry) {
    const Target target = locate(d, cmd, registry);
    const schema::Schema& s = target.schema;
    if (kind == format::kInsertOne) return write::build_insert(d, s, target.table, member_or_empty(cmd, format::kDoc));
    if (kind == format::kInsertMany) {
        const Json* overwrite = json::member(cmd, "upsertById");
        return write::build_insert_many(d, s, target.table, member_or_null(cmd, format::kDocs),
                                        overwrite && overwrite->is_boolean() && overwrite->get<bool>());
    }
    const Json& filter = member_or_empty(cmd, format::kFilter);
    if (kind == format::kDeleteMany) return write::translate_delete_many(d, s, target.table, filter);
    const Json& update = member_or_empty(cmd, format::kUpdate);
    if (kind == format::kUpdateMany) return write::translate_update_many(d, s, target.table, filter, update);
    return write::translate_find_one_and_update(d, s, target.table, filter, update,
                                                member_or_empty(cmd, format::kOptions));
}

}  // namespace

Json translate(Backend backend, const Json& cmd, const schema::Registry& registry) {
    const Dialect& d = dialect_of(backend);
    const auto kind = json::string_member(cmd, format::kKind);
    const std::string_view k = kind ? std::string_view(*kind) : std::string_view();
    std::vector<std::string> warnings;
    JsonArray unsupported;
    std::vector<SqlStmt> stmts;
    if (k == format::kFind || k == format::kFindOne || k == format::kCountDocuments || k == format::kAggregate)
        stmts = translate_select(d, k, cmd, registry, warnings, unsupported);
    else if (k == format::kInsertOne || k == format::kInsertMany || k == format::kDeleteMany ||
             k == format::kUpdateMany || k == format::kFindOneAndUpdate)
        stmts = translate_write(d, k, cmd, registry);
    else
        unsupported_kind(k);

    Json out = Json::object();
    out["backend"] = std::string(backend.name());
    Json list = Json::array();
    for (auto& s : stmts) list.push_back(std::move(s).to_value());
    out["stmts"] = std::move(list);
    out["unsupported"] = Json(std::move(unsupported));
    Json w = Json::array();
    for (auto& s : warnings) w.push_back(std::move(s));
    out["warnings"] = std::move(w);
    return out;
}

}  // namespace kelvara::dialect::translate
