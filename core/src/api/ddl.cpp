// Table definitions for a backend, over the registered models.
#include "api/ddl.hpp"

#include "dialect/ddl.hpp"
#include "error/core_error.hpp"

namespace kelvara::api {

Json create_tables_sql(const State& state, std::string_view backend, const Json& models) {
    const dialect::Dialect& d = dialect::dialect_of(dialect::Backend::parse(backend));
    std::vector<std::string> names;
    if (!models.is_null()) {
        if (!models.is_array()) throw CoreError("models 必须是模型名列表");
        for (const Json& m : models.get_ref<const JsonArray&>()) {
            if (!m.is_string()) throw CoreError("models 必须是模型名列表");
            names.push_back(m.get<std::string>());
        }
        // An empty list asks for no table, not for all of them.
        if (names.empty()) return Json::array();
    }
    Json out = Json::array();
    for (std::string& text : dialect::ddl::create_tables(d, state.registry, names)) out.push_back(Json(std::move(text)));
    return out;
}

}  // namespace kelvara::api
