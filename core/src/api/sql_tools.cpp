// Hand-written SQL, catalogue drafts and overlays.
#include "api/sql_tools.hpp"

#include "dialect/introspect.hpp"
#include "dialect/overlay.hpp"
#include "dialect/raw.hpp"

namespace kelvara::api {

Json raw_stmt_compile(std::string_view backend, std::string_view text, const Json& params,
                      std::optional<bool> is_write) {
    // The backend name is parsed before compiling, so an unknown name fails before the text is
    // read.
    return dialect::raw::compile_raw_stmt(dialect::Backend::parse(backend), text, params, is_write).to_value();
}

Json schema_from_rows(const Json& rows, std::string_view backend) {
    // Parsed only so an unknown backend name is rejected; the result is discarded.
    dialect::Backend::parse(backend);
    return dialect::introspect::schema_def_from_rows(rows);
}

Json merge_schema(const Json& base, const Json& overlay) { return dialect::overlay::merge_schema(base, overlay); }

}  // namespace kelvara::api
