// Backend names: parsing the host's spelling and the canonical form.
#include "types/backend.hpp"

#include "error/core_error.hpp"

#include <string>

namespace kelvara::types {

Backend Backend::parse(std::string_view name) {
    // Only ASCII letters are lowered and other bytes stay as they are, so "MySQL" and "PG" parse.
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "mysql") return MySql;
    if (lower == "pg" || lower == "postgres" || lower == "postgresql") return Postgres;
    if (lower == "sqlite") return Sqlite;
    // The message quotes the name as given, not the lowered copy.
    throw CoreError("不支持的后端: " + std::string(name));
}

std::string_view Backend::name() const {
    switch (value_) {
        case MySql: return "mysql";
        case Postgres: return "postgres";
        case Sqlite: return "sqlite";
    }
    // The switch covers all three enumerators; this line is reached only if value_ holds something
    // else.
    internal_error("unknown backend");
}

}  // namespace kelvara::types
