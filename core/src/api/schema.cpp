// Registration and model lookups.
#include "api/schema.hpp"

#include "error/core_error.hpp"
#include "rbac/decide.hpp"

namespace kelvara::api {

Json name_list(const OptNameSet& names) {
    if (!names) return Json();
    Json out = Json::array();
    for (const std::string& n : *names) out.push_back(n);
    return out;
}

void register_with_ctx(State& state, const Json& defn, const Context* ctx) {
    const std::string name(schema::Registry::definition_name(defn));
    if (!env::can_register(state.settings, ctx)) throw CoreError("ERR_PERMISSION: 无权注册或覆盖定义 " + name);
    // An installed policy that confines this model to owners needs its
    // "createdBy" (the archive model copies the fields, so one check serves both).
    if (state.settings.rbac) rbac::check_owner_fields(*state.settings.rbac, schema::registry::build_schema(defn, name, name));
    state.registry.register_defn(defn);
}

void register_defn(State& state, const Json& defn) { register_with_ctx(state, defn, nullptr); }

bool can_register(const State& state, const Context* ctx) { return env::can_register(state.settings, ctx); }

bool has(const State& state, std::string_view name) { return state.registry.has(name); }

Json list(const State& state) {
    Json names = Json::array();
    for (const std::string& n : state.registry.list()) names.push_back(n);
    return names;
}

void clear_schemas(State& state) { state.registry.clear(); }

}  // namespace kelvara::api
