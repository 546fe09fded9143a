// "$regex" patterns and options written for a backend's regular expressions.
//
// The document database reads patterns as PCRE. A backend whose syntax
// reads some construct otherwise (PostgreSQL's "\b" is a backspace, its "."
// matches a newline, Python's "\Z" is PCRE's "\z") gets the construct
// rewritten into its own spelling; one that has no spelling for it is
// refused with a message, so that no condition matches other strings than
// the document database would. The options become flags inside the pattern.
#pragma once

#include "dialect/sql_dialect.hpp"

#include <string>
#include <string_view>

namespace kelvara::dialect {

// The pattern to bind for `pattern` under `options` ("i", "m", "s", "x";
// "u" is accepted and changes nothing). Throws on an unknown option and on
// a construct the backend cannot express; `field` names the column in the
// message.
std::string backend_regex(const Dialect& d, std::string_view pattern, std::string_view options,
                          std::string_view field);

}  // namespace kelvara::dialect
