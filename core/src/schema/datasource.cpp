// Data-source configuration parsing and resolution.
#include "schema/datasource.hpp"

#include "error/core_error.hpp"
#include "types/unicode_case.hpp"

namespace kelvara::schema::datasource {

namespace {

// This is the entry resolve looks up when a schema names no data source. It matches the name
// Schema::source reports.
constexpr std::string_view kDefaultSource = "default";

}  // namespace

DataSource DataSource::from_kind(std::string_view kind) {
    // Lower-casing first makes "MongoDB" and "MONGO" select the document database. Every other
    // kind goes to Backend::parse, which decides whether it is accepted.
    const std::string lower = types::to_lower_unicode(kind);
    if (lower == "mongo" || lower == "mongodb") return document();
    return sql(types::Backend::parse(lower));
}

// The document database always reports "mongo", even when it was declared as "mongodb".
std::string_view DataSource::kind_name() const { return backend_ ? backend_->name() : "mongo"; }

DataSourceConfig DataSourceConfig::from_json(const Json& value) {
    DataSourceConfig config;
    const Json* sources = json::member(value, "sources");
    // A missing or non-object sources member is an empty configuration, not an error.
    if (!sources || !sources->is_object()) return config;
    for (const auto& [name, kind] : sources->get_ref<const JsonObject&>()) {
        if (!kind.is_string()) throw CoreError("数据源 " + name + " 的 kind 必须是字符串");
        config.register_source(name, DataSource::from_kind(kind.str()));
    }
    return config;
}

void DataSourceConfig::register_source(std::string name, DataSource source) {
    // A repeated name replaces the earlier kind.
    sources_.insert_or_assign(std::move(name), source);
}

std::optional<DataSource> DataSourceConfig::resolve(std::optional<std::string_view> source) const {
    // The two cases behave differently: a missing "default" entry returns nullopt, but a missing
    // named source throws.
    if (!source) {
        auto it = sources_.find(kDefaultSource);
        if (it == sources_.end()) return std::nullopt;
        return it->second;
    }
    auto it = sources_.find(*source);
    if (it == sources_.end()) throw CoreError("schema 绑定的数据源未在配置中声明: " + std::string(*source));
    return it->second;
}

std::optional<DataSource> resolve_datasource(const Registry& registry, std::string_view model, const Json& config) {
    // The model is looked up before the configuration is parsed, so an unregistered model is
    // reported even when the configuration is also bad. The configuration is parsed again on every
    // call.
    const Schema& schema = registry.get(model);
    const DataSourceConfig parsed = DataSourceConfig::from_json(config);
    if (!schema.datasource) return parsed.resolve(std::nullopt);
    return parsed.resolve(*schema.datasource);
}

}  // namespace kelvara::schema::datasource
