// The three dialect descriptions and the doors through which names enter SQL.
//
// Forms that read JSON by type (json_number_at and its siblings) return NULL
// for a value of another type, so that a comparison never mixes a number
// with a string the way SQL's implicit casts would, and never fails the way
// PostgreSQL's text-to-number comparison does. Like the document database,
// a condition on a number only ever matches numbers.
#include "dialect/sql_dialect.hpp"

#include "error/core_error.hpp"

namespace kelvara::dialect {

namespace {

// MySQL has an empty array_contains and an empty array_holds_null, so membership tests have to
// walk the elements through json_elements. Its upserts carry the guard inside the assignments and
// use session variables, so upsert_guard_where is empty. The changed row's id is read back through
// a variable because update_returning is false.
constexpr Dialect kMySql{
    .backend = Backend::MySql,
    .ident_quote = '`',
    .numbered_placeholders = false,
    .cast_float_params = false,
    .backslash_escapes = true,
    .dollar_quotes = false,
    .escape_string_prefix = false,
    .bracket_names = false,
    .hash_comments = true,
    .dash_comment_needs_space = true,
    .nested_comments = false,
    .executable_comments = true,
    .like_has_default_escape = true,
    .path_style = PathStyle::Dollar,
    .quoted_key_escapes = true,
    // Both sides read back as JSON: MySQL compares JSON values, MariaDB their normalised text.
    .json_eq = "JSON_EXTRACT({c}, '$') {op} JSON_EXTRACT({p}, '$')",
    .json_scalar = "JSON_UNQUOTE(JSON_EXTRACT({c}, {path}))",
    .json_at = "JSON_EXTRACT({c}, {path})",
    .json_number_at = "CASE WHEN JSON_TYPE(JSON_EXTRACT({c}, {path})) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', "
                      "'DECIMAL') THEN JSON_EXTRACT({c}, {path}) END",
    .json_string_at = "CASE WHEN JSON_TYPE(JSON_EXTRACT({c}, {path})) = 'STRING' THEN "
                      "JSON_UNQUOTE(JSON_EXTRACT({c}, {path})) END",
    .json_bool_at = "CASE WHEN JSON_TYPE(JSON_EXTRACT({c}, {path})) = 'BOOLEAN' THEN "
                    "JSON_UNQUOTE(JSON_EXTRACT({c}, {path})) = 'true' END",
    .json_null_at = "JSON_TYPE(JSON_EXTRACT({c}, {path})) = 'NULL'",
    .json_null_or_missing_at = "COALESCE(JSON_TYPE(JSON_EXTRACT({c}, {path})), 'NULL') = 'NULL'",
    .json_object_at = "JSON_TYPE(JSON_EXTRACT({c}, {path})) = 'OBJECT'",
    // JSON_CONTAINS also searches nested arrays, MEMBER OF is missing from MariaDB: elements are walked instead.
    .array_contains = "",
    .membership_bind = MembershipBind::JsonText,
    .array_holds_null = "",
    .json_value_at = "JSON_EXTRACT({c}, {path})",
    .json_is_array = "JSON_TYPE({v}) = 'ARRAY'",
    .json_is_object = "JSON_TYPE({v}) = 'OBJECT'",
    .json_elements = "JSON_TABLE(CASE WHEN JSON_TYPE({v}) = 'ARRAY' THEN {v} END, '$[*]' COLUMNS (v JSON PATH '$')) AS {e}",
    .json_element = "{e}.v",
    .json_array_length = "JSON_LENGTH({v})",
    .regex = "{c} REGEXP {p}",
    .regex_syntax = RegexSyntax::Pcre,
    .regex_states_case = true,
    .asc_nulls = "",
    .desc_nulls = "",
    .offset_only_limit = "18446744073709551615",
    .avg_cast_type = "DOUBLE",
    .int_sum = "CAST({e} AS SIGNED)",
    // MariaDB has no LATERAL and no LIMIT inside IN.
    .indexed_parent_page = ParentPage::Window,
    .indexed_count_per_owner = false,
    .concat = "CONCAT({a}, {b})",
    .insert_returning = false,
    .last_insert_id = "SELECT LAST_INSERT_ID() AS {id}",
    .replace_insert = "",
    .conflict_update = " ON DUPLICATE KEY UPDATE {assign}",
    .conflict_assign = "{q} = VALUES({q})",
    // The multi-table form: MariaDB has no alias in the single-table DELETE.
    .delete_from = "DELETE t FROM {table} AS t",
    // A LIMIT subquery over the updated table must sit in a derived table, which is materialised first.
    .one_row_update = "t.{id} = (SELECT __one FROM (SELECT t.{id} AS __one FROM {table} AS t{where} LIMIT 1) AS __pick)",
    .update_returning = false,
    .updated_id_reset = "SET @__kelvara_one = NULL",
    .updated_id_capture = "{id} = (@__kelvara_one := t.{id})",
    .updated_id_value = "@__kelvara_one",
    .upsert_conflict = " ON DUPLICATE KEY UPDATE {assign}",
    .upsert_guard_where = "",
    // Assignments run left to right and later ones see earlier results: the
    // guard is judged once, on the row as it was, before anything changes.
    .upsert_guard_first = "{q} = IF((@__kelvara_upsert := COALESCE(({guard}), 0)), {v}, {q})",
    .upsert_guard_next = "{q} = IF(@__kelvara_upsert, {v}, {q})",
    .upsert_guard_reset = "SET @__kelvara_upsert = NULL",
    .upsert_guard_passed = "(@__kelvara_upsert IS NULL OR @__kelvara_upsert)",
    .upsert_existing_by_table = false,
    .json_param = "JSON_EXTRACT({p}, '$')",
    .json_empty_object = "JSON_OBJECT()",
    .json_from_number = "{e}",
    .json_set_at = "JSON_SET({c}, {path}, {v})",
    .json_insert_at = "JSON_INSERT({c}, {path}, {v})",
    .json_remove_at = "JSON_REMOVE({c}, {path})",
    .fail_with = "CAST({msg} AS SIGNED)",
    .select_where = "SELECT {list} FROM DUAL WHERE {cond}",
    // Keys and indexed strings need a length; MySQL's CREATE INDEX has no IF NOT EXISTS.
    .table = {"TEXT", "VARCHAR(255)", "TEXT", "BIGINT", "DOUBLE", "DOUBLE", "BOOLEAN", "JSON",
              "BIGINT AUTO_INCREMENT PRIMARY KEY", true},
};

// PostgreSQL is the only one of the three with numbered placeholders, float casts on parameters
// and brace-style paths. It reads back inserted and updated rows with RETURNING, and its upsert
// guard is a plain WHERE after the assignments, so all of its session-variable forms are empty
// strings.
constexpr Dialect kPostgres{
    .backend = Backend::Postgres,
    .ident_quote = '"',
    .numbered_placeholders = true,
    .cast_float_params = true,
    .backslash_escapes = false,
    .dollar_quotes = true,
    .escape_string_prefix = true,
    .bracket_names = false,
    .hash_comments = false,
    .dash_comment_needs_space = false,
    .nested_comments = true,
    .executable_comments = false,
    .like_has_default_escape = true,
    .path_style = PathStyle::Braces,
    .quoted_key_escapes = true,
    .json_eq = "{c} {op} {p}::jsonb",
    .json_scalar = "({c} #>> {path})",
    .json_at = "({c} #> {path})::text",
    .json_number_at = "CASE WHEN jsonb_typeof({c} #> {path}) = 'number' THEN ({c} #>> {path})::numeric END",
    .json_string_at = "CASE WHEN jsonb_typeof({c} #> {path}) = 'string' THEN ({c} #>> {path}) END",
    .json_bool_at = "CASE WHEN jsonb_typeof({c} #> {path}) = 'boolean' THEN ({c} #>> {path})::boolean END",
    .json_null_at = "jsonb_typeof({c} #> {path}) = 'null'",
    .json_null_or_missing_at = "COALESCE(jsonb_typeof({c} #> {path}), 'null') = 'null'",
    .json_object_at = "jsonb_typeof({c} #> {path}) = 'object'",
    .array_contains = "{c} @> {p}::jsonb",
    .membership_bind = MembershipBind::ArrayText,
    .array_holds_null = "{c} @> '[null]'::jsonb",
    .json_value_at = "({c} #> {path})",
    .json_is_array = "jsonb_typeof({v}) = 'array'",
    .json_is_object = "jsonb_typeof({v}) = 'object'",
    // jsonb_array_elements fails on anything but an array, whatever the WHERE clause says.
    .json_elements = "jsonb_array_elements(CASE WHEN jsonb_typeof({v}) = 'array' THEN {v} END) AS {e}(v)",
    .json_element = "{e}.v",
    .json_array_length = "jsonb_array_length(CASE WHEN jsonb_typeof({v}) = 'array' THEN {v} END)",
    .regex = "{c} ~ {p}",
    .regex_syntax = RegexSyntax::Are,
    .regex_states_case = false,
    .asc_nulls = " NULLS FIRST",
    .desc_nulls = " NULLS LAST",
    .offset_only_limit = "",
    .avg_cast_type = "DOUBLE PRECISION",
    .int_sum = "CAST({e} AS BIGINT)",
    .indexed_parent_page = ParentPage::Lateral,
    // Groups the related table faster than it counts 2,000 index ranges.
    .indexed_count_per_owner = false,
    .concat = "{a} || {b}",
    .insert_returning = true,
    .last_insert_id = "",
    .replace_insert = "",
    .conflict_update = " ON CONFLICT ({id}) DO UPDATE SET {assign}",
    .conflict_assign = "{q} = EXCLUDED.{q}",
    .delete_from = "DELETE FROM {table} AS t",
    .one_row_update = "t.{id} IN (SELECT t.{id} FROM {table} AS t{where} LIMIT 1)",
    .update_returning = true,
    .updated_id_reset = "",
    .updated_id_capture = "",
    .updated_id_value = "",
    .upsert_conflict = " ON CONFLICT ({keys}) DO UPDATE SET {assign}",
    .upsert_guard_where = " WHERE {guard}",
    .upsert_guard_first = "",
    .upsert_guard_next = "",
    .upsert_guard_reset = "",
    .upsert_guard_passed = "",
    .upsert_existing_by_table = true,
    .json_param = "{p}::jsonb",
    .json_empty_object = "'{}'::jsonb",
    .json_from_number = "to_jsonb({e})",
    .json_set_at = "jsonb_set({c}, {path}, {v})",
    .json_insert_at = "jsonb_set({c}, {path}, COALESCE({c} #> {path}, {v}))",
    .json_remove_at = "({c} #- {path})",
    .fail_with = "CAST((SELECT CAST({msg} AS text)) AS integer)",
    .select_where = "SELECT {list} WHERE {cond}",
    .table = {"text", "text", "text", "bigint", "double precision", "double precision", "boolean", "jsonb",
              "bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY", false},
};

// SQLite leaves TableForms.any empty, so such a column is declared with no type. Its
// like_has_default_escape and quoted_key_escapes are false, so json_path_literal refuses any path
// key holding a quote, a backslash or a control character instead of escaping it.
constexpr Dialect kSqlite{
    .backend = Backend::Sqlite,
    .ident_quote = '"',
    .numbered_placeholders = false,
    .cast_float_params = false,
    .backslash_escapes = false,
    .dollar_quotes = false,
    .escape_string_prefix = false,
    .bracket_names = true,
    .hash_comments = false,
    .dash_comment_needs_space = false,
    .nested_comments = false,
    .executable_comments = false,
    .like_has_default_escape = false,
    .path_style = PathStyle::Dollar,
    .quoted_key_escapes = false,
    .json_eq = "json({c}) {op} json({p})",
    .json_scalar = "json_extract({c}, {path})",
    .json_at = "({c} -> {path})",
    .json_number_at = "CASE WHEN json_type({c}, {path}) IN ('integer', 'real') THEN json_extract({c}, {path}) END",
    .json_string_at = "CASE WHEN json_type({c}, {path}) = 'text' THEN json_extract({c}, {path}) END",
    .json_bool_at = "CASE WHEN json_type({c}, {path}) IN ('true', 'false') THEN json_extract({c}, {path}) END",
    .json_null_at = "json_type({c}, {path}) = 'null'",
    .json_null_or_missing_at = "COALESCE(json_type({c}, {path}), 'null') = 'null'",
    .json_object_at = "json_type({c}, {path}) = 'object'",
    // json_each gives true as 1: membership compares by type, through the elements.
    .array_contains = "",
    .membership_bind = MembershipBind::Value,
    .array_holds_null = "EXISTS (SELECT 1 FROM json_each({c}) WHERE json_each.type = 'null')",
    .json_value_at = "({c} -> {path})",
    .json_is_array = "json_type({v}) = 'array'",
    .json_is_object = "json_type({v}) = 'object'",
    .json_elements = "json_each(CASE WHEN json_type({v}) = 'array' THEN {v} END) AS {e}",
    .json_element = "({e}.json -> {e}.fullkey)",
    .json_array_length = "json_array_length({v})",
    .regex = "{c} REGEXP {p}",
    .regex_syntax = RegexSyntax::Python,
    .regex_states_case = false,
    .asc_nulls = "",
    .desc_nulls = "",
    .offset_only_limit = "-1",
    .avg_cast_type = "REAL",
    .int_sum = "{e}",
    .indexed_parent_page = ParentPage::KeysInPage,
    // Counts an index range per owner a third faster than it groups the table.
    .indexed_count_per_owner = true,
    .concat = "{a} || {b}",
    .insert_returning = true,
    .last_insert_id = "",
    .replace_insert = "INSERT OR REPLACE INTO ",
    .conflict_update = "",
    .conflict_assign = "",
    .delete_from = "DELETE FROM {table} AS t",
    .one_row_update = "t.{id} IN (SELECT t.{id} FROM {table} AS t{where} LIMIT 1)",
    .update_returning = true,
    .updated_id_reset = "",
    .updated_id_capture = "",
    .updated_id_value = "",
    .upsert_conflict = " ON CONFLICT ({keys}) DO UPDATE SET {assign}",
    .upsert_guard_where = " WHERE {guard}",
    .upsert_guard_first = "",
    .upsert_guard_next = "",
    .upsert_guard_reset = "",
    .upsert_guard_passed = "",
    .upsert_existing_by_table = false,
    .json_param = "json({p})",
    .json_empty_object = "json_object()",
    .json_from_number = "{e}",
    .json_set_at = "json_set({c}, {path}, {v})",
    .json_insert_at = "json_insert({c}, {path}, {v})",
    .json_remove_at = "json_remove({c}, {path})",
    .fail_with = "(SELECT json_extract(json_object(), {msg}))",
    .select_where = "SELECT {list} WHERE {cond}",
    // No type: the column keeps each value's own type. NUMERIC keeps integers integers.
    .table = {"TEXT", "TEXT", "", "INTEGER", "REAL", "NUMERIC", "INTEGER", "TEXT",
              "INTEGER PRIMARY KEY AUTOINCREMENT", false},
};

// Returns at once when no NUL byte is present. Otherwise it builds a printable copy in which each
// NUL is written as the two characters backslash and 0, then throws CoreError with that copy.
// Example: a, NUL, b is shown as a\0b.
void refuse_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') == std::string_view::npos) return;
    std::string shown;
    for (char ch : text) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    throw CoreError("SQL " + std::string(what) + " 含 NUL 字符，任何后端都无法表示：" + shown);
}

// A key is plain when it is made of ASCII letters and underscores, with digits allowed only after
// the first character. Examples: "a1" and "_x" are plain, while "1a", "a-b", "" and any byte at or
// above 0x80 are not, so those keys get quoted.
bool is_plain_key(std::string_view key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char ch = key[i];
        const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
        if (!alpha && !(i > 0 && ch >= '0' && ch <= '9')) return false;
    }
    return true;
}

// A PostgreSQL array element needs quotes when empty, when it spells NULL,
// or when it holds a delimiter, brace, quote, backslash or white space.
bool array_element_needs_quotes(std::string_view key) {
    // An empty element has to be quoted, since an empty unquoted element in a PostgreSQL array
    // literal cannot be read back as an empty string.
    if (key.empty()) return true;
    // Only a four-character key can spell null. It is lowercased over ASCII only, so "NULL",
    // "Null" and "nULl" all need quotes.
    if (key.size() == 4) {
        std::string lower(key);
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (lower == "null") return true;
    }
    // Only the listed delimiter, brace, quote, backslash and whitespace characters force quotes.
    // Every other byte, including other control characters, passes unquoted.
    for (char ch : key)
        if (ch == '{' || ch == '}' || ch == ',' || ch == '"' || ch == '\\' || ch == ' ' || ch == '\t' ||
            ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f')
            return true;
    return false;
}

// A key between double quotes, quote and backslash escaped; a JSON-style
// path also writes control characters as \u escapes, as JSON strings must.
void append_escaped_quoted(std::string& out, std::string_view key, bool json_string) {
    // json_string is true only for Dollar-style paths. On the Braces path it is false, and control
    // characters are then copied raw inside the quotes.
    out += '"';
    for (char ch : key) {
        // The unsigned cast limits this branch to bytes 0x00 to 0x1F. That also keeps ch
        // non-negative for the hex indexing below.
        if (json_string && static_cast<unsigned char>(ch) < 0x20) {
            // The short escapes where JSON has one (MariaDB reads only those).
            static constexpr char kHex[] = "0123456789abcdef";
            switch (ch) {
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += kHex[(ch >> 4) & 0xF];
                    out += kHex[ch & 0xF];
            }
            continue;
        }
        // Quote and backslash are the only characters escaped by a preceding backslash. Example:
        // a"b is written as "a\"b".
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    out += '"';
}

}  // namespace

// Returns a reference to one of the three namespace-scope constexpr descriptions, which live for
// the whole program, so callers may keep the reference.
const Dialect& dialect_of(Backend backend) {
    switch (backend) {
        case Backend::MySql: return kMySql;
        case Backend::Postgres: return kPostgres;
        case Backend::Sqlite: return kSqlite;
    }
    // Reached only when backend holds a value outside the three enumerators handled above.
    internal_error("unknown backend");
}

// Scans the template once, left to right. Substituted values are appended and never rescanned, so
// braces inside a value, such as a '{a,b}' path literal, stay as they are. Example: fill("{c} {op}
// {p}", {{"c","col"},{"op","="},{"p","?"}}) gives "col = ?".
std::string fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string_view>> holes) {
    std::string out;
    // The extra 32 bytes only pre-size the buffer for typical substitutions. Longer results still
    // grow normally.
    out.reserve(tmpl.size() + 32);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] == '{') {
            const std::size_t close = tmpl.find('}', i);
            // A '{' with no later '}' fails this test and is copied as plain text by the
            // fallthrough below.
            if (close != std::string_view::npos) {
                // The name runs from this '{' to the first '}' after it. So in "{a{b}" the name is
                // "a{b". If that is not listed, the '{' is copied and the scan retries from 'a',
                // where the inner "{b}" can still match.
                const std::string_view name = tmpl.substr(i + 1, close - i - 1);
                bool replaced = false;
                // Holes are compared in list order and the first matching name wins. An unlisted
                // name such as "{x}" is left in the output character by character.
                for (const auto& [hole, value] : holes)
                    if (hole == name) {
                        out += value;
                        replaced = true;
                        break;
                    }
                if (replaced) {
                    i = close + 1;
                    continue;
                }
            }
        }
        out += tmpl[i++];
    }
    return out;
}

// Refuses NUL first. Then each occurrence of the backend's quote character is doubled. Example:
// a`b becomes `a``b` on MySQL, and a"b becomes "a""b" on PostgreSQL.
std::string quote_ident(const Dialect& d, std::string_view name) {
    refuse_nul(name, "标识符");
    std::string out;
    out.reserve(name.size() + 2);
    out += d.ident_quote;
    for (char ch : name) {
        if (ch == d.ident_quote) out += ch;
        out += ch;
    }
    out += d.ident_quote;
    return out;
}

// A single quote is always doubled. A backslash is doubled only where backslash_escapes is set.
// Example: it's becomes 'it''s'. a\b becomes 'a\\b' on MySQL but stays 'a\b' on PostgreSQL and
// SQLite.
std::string string_literal(const Dialect& d, std::string_view text) {
    refuse_nul(text, "字符串字面量");
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char ch : text) {
        if (ch == '\'' || (ch == '\\' && d.backslash_escapes)) out += ch;
        out += ch;
    }
    out += '\'';
    return out;
}

// Writes the segments raw, with no quoting and no escaping, and returns the path without
// surrounding SQL quotes. A segment holding '.' or '"' therefore changes the path's meaning.
std::string json_path_dollar(const std::vector<std::string>& segments) {
    std::string out = "$";
    for (const auto& s : segments) {
        out += '.';
        out += s;
    }
    return out;
}

// The path is built first and then passed as a whole through string_literal. That escapes its
// single quotes and, on MySQL, doubles the backslashes added by append_escaped_quoted. Example: on
// MySQL the key a"b becomes $."a\"b" and then the literal '$."a\\"b"'.
std::string json_path_literal(const Dialect& d, const std::vector<std::string>& segments) {
    std::string path;
    // Braces style produces a PostgreSQL text array. Example: {"address","city"} becomes
    // {address,city}, while the key "a b" is written as {"a b"} using the array quoting rules.
    if (d.path_style == PathStyle::Braces) {
        path += '{';
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i) path += ',';
            if (array_element_needs_quotes(segments[i])) append_escaped_quoted(path, segments[i], false);
            else path += segments[i];
        }
        path += '}';
    } else {
        path += '$';
        for (const auto& s : segments) {
            path += '.';
            // A plain key is appended bare, for example $.address.city. Any other key is
            // double-quoted by one of the two branches below.
            if (is_plain_key(s)) {
                path += s;
            } else if (d.quoted_key_escapes) {
                append_escaped_quoted(path, s, true);
            } else {
                // The key is matched against the stored JSON text unescaped:
                // a key that JSON must escape cannot be named.
                for (char ch : s)
                    if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20)
                        throw CoreError("JSON 路径键 \"" + s + "\" 含引号、反斜杠或控制字符，后端 " +
                                        std::string(d.backend.name()) + " 的 JSON 路径无法表示（拒绝翻译）");
                // Reached only after the check above finds no quote, backslash or control byte, so
                // the key goes between the quotes unchanged. Example: a-b becomes $."a-b".
                path += '"';
                path += s;
                path += '"';
            }
        }
    }
    return string_literal(d, path);
}

// A null or empty namespace gives just the quoted table. Otherwise both names are quoted
// separately, for example "s"."t" on PostgreSQL, so a dot inside either name stays part of that
// name.
std::string qualified_table(const Dialect& d, const std::string* ns, std::string_view table) {
    if (ns == nullptr || ns->empty()) return quote_ident(d, table);
    return quote_ident(d, *ns) + "." + quote_ident(d, table);
}

// negate picks "<>" over "="; column and placeholder are inserted as given, unescaped.
std::string json_value_eq(const Dialect& d, std::string_view column, std::string_view placeholder, bool negate) {
    return fill(d.json_eq, {{"c", column}, {"op", negate ? "<>" : "="}, {"p", placeholder}});
}

// The path literal is rebuilt on every call, so a key the backend cannot express throws here
// through json_path_literal.
std::string json_extract_scalar(const Dialect& d, std::string_view column, const std::vector<std::string>& segments) {
    return fill(d.json_scalar, {{"c", column}, {"path", json_path_literal(d, segments)}});
}

// Uses json_at, which returns the value's JSON text rather than its scalar text as
// json_extract_scalar does.
std::string json_extract_json(const Dialect& d, std::string_view column, const std::vector<std::string>& segments) {
    return fill(d.json_at, {{"c", column}, {"path", json_path_literal(d, segments)}});
}

// The direction is appended first, then the backend's nulls suffix. Example: on PostgreSQL this
// gives "x DESC NULLS LAST", while on MySQL and SQLite the suffix is empty and the result is "x
// DESC".
std::string order_item(const Dialect& d, std::string_view expr, bool descending) {
    std::string out(expr);
    out += descending ? " DESC" : " ASC";
    out += descending ? d.desc_nulls : d.asc_nulls;
    return out;
}

}  // namespace kelvara::dialect
