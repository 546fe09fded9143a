// Hand-written SQL prepared for one backend.
//
// The host may run SQL it wrote itself next to the translated commands. In
// the positional form the text and its values pass through; in the named
// form every ":name" becomes the backend's own placeholder and the values are
// laid out in placeholder order. Values are only ever bound, never written
// into the text. The statement is also classified as a read or a write, so
// that the host can route it (to a replica or the primary).
//
// The text is read the way the backend's server reads it (its string
// literals, quoted names and comments), so that a ":name" the server takes
// for literal text is never rewritten and a word it takes for code is never
// overlooked. A text is one statement: a server that runs several at once
// (PostgreSQL without parameters) would run a write behind a read.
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

// Fails with "原生 SQL 文本为空" for blank text, on text that holds more than
// one statement (a ";" followed by more than white space, comments and
// further ";"), on params that are neither null, an array nor an object, on
// a ":name" that params does not hold and on members of params no
// placeholder used.
RawStmt compile_raw_stmt(Backend backend, std::string_view text, const Json& params, std::optional<bool> is_write);

// Whether the statement may change data: anything but a plain SELECT, WITH,
// SHOW, EXPLAIN, PRAGMA or TABLE. A SELECT (or WITH, or EXPLAIN ANALYZE)
// that writes its rows somewhere (INTO a table, a file or a variable) is a
// write; so is a WITH that introduces or holds a data-changing statement, an
// EXPLAIN ANALYZE of one (it runs it), and a PRAGMA that sets a value, in
// either form (name = value, name(value)), or that acts on the database.
bool infer_is_write(Backend backend, std::string_view text);

}  // namespace kelvara::dialect::raw
