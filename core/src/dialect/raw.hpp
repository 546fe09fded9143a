// Hand-written SQL prepared for one backend.
//
// The host may run SQL it wrote itself next to the translated commands. In
// the positional form the text and its values pass through; in the named
// form every ":name" becomes the backend's own placeholder and the values are
// laid out in placeholder order. Values are only ever bound, never written
// into the text. The statement is also classified as a read or a write, so
// that the host can route it (to a replica or the primary).
#pragma once

#include "dialect/backend.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelvara::dialect::raw {

struct RawStmt {
    std::string text;
    JsonArray params;
    bool is_write = false;

    // {"isWrite", "params", "sql"}
    Json to_value() &&;
};

// Fails with "原生 SQL 文本为空" for blank text, on params that are neither
// null, an array nor an object, on a ":name" that params does not hold and
// on members of params no placeholder used.
RawStmt compile_raw_stmt(Backend backend, std::string_view text, const Json& params, std::optional<bool> is_write);

// Whether the statement may change data: anything but a plain SELECT, WITH,
// SHOW, EXPLAIN, PRAGMA or TABLE, looking past a WITH to the statement it
// introduces, past EXPLAIN [ANALYZE] to the explained statement, and
// treating a PRAGMA that assigns as a write.
bool infer_is_write(std::string_view text);

}  // namespace kelvara::dialect::raw
