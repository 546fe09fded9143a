// The schema registry: the registered models and their registration order.
//
// Registration parses a definition, keeps the physical location of every
// model unique, and derives an archive model ("{Name}Deleted") into which
// removals copy documents. Every other module looks models up here, by name
// or, for SQL translation, by location. The switches of a Registry object
// (profile, role rules, policies) are a Settings value beside this one; the
// meta-policy gate on registration is decided there, before register_defn.
#pragma once

#include "json/json.hpp"
#include "schema/definition.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::schema {

namespace registry {

class Registry {
public:
    // The name of a definition: throws "schema 定义必须是对象" or
    // "schema 缺少 name", the first checks of every registration.
    static JsonString definition_name(const Json& defn);

    // Registers the model and its archive, both or neither: a failure
    // changes nothing.
    void register_defn(const Json& defn);

    // Throws "Schema 未注册: {name}".
    const Schema& get(std::string_view name) const;
    const Schema* find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    const std::vector<std::string>& list() const { return names_; }
    void clear();

    const Schema& get_by_location(std::string_view source, std::optional<std::string_view> ns,
                                  std::string_view collection) const;
    const Schema& get_for_command(std::string_view source, std::optional<std::string_view> ns,
                                  std::string_view collection) const;

    // The model's datasource name, absent when it declares none.
    std::optional<std::string> schema_datasource(std::string_view name) const;

private:
    std::map<std::string, Schema, std::less<>> schemas_;
    std::vector<std::string> names_;
};

}  // namespace registry

using registry::Registry;

}  // namespace kelvara::schema
