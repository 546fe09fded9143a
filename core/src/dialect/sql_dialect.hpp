// What differs between the three SQL backends, written down once.
//
// Every translator reads the Dialect of its backend and never asks which
// backend it writes for: a new form is a new field here, filled in for all
// three backends in sql_dialect.cpp. Templates name their holes in braces
// ({c} a column expression, {p} a placeholder, {path} a path literal,
// {op} a comparison operator) and are filled by fill().
//
// Caller-supplied names reach SQL text through three doors only:
// quote_ident (identifiers), string_literal (string literals) and
// json_path_literal (paths inside JSON columns). Each escapes what its
// backend's syntax needs, so an odd name can never end a literal early.
#pragma once

#include "dialect/backend.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::dialect {

// How a path inside a JSON column is written.
enum class PathStyle : unsigned char {
    Dollar,  // '$.a.b', unusual keys double-quoted
    Braces,  // '{a,b}', a PostgreSQL text array
};

// What a JSON-array membership test binds.
enum class MembershipBind : unsigned char {
    ArrayText,  // the text "[v]"
    JsonText,   // the value's JSON text
    Value,      // the value itself
};

// How a backend reads a regular expression, where it differs from PCRE.
enum class RegexSyntax : unsigned char {
    Pcre,    // as the document database (ICU, PCRE2): only the options are added
    Python,  // Python's re, which the host's REGEXP function runs
    Are,     // PostgreSQL's advanced regular expressions
};

// How a page of each parent's related rows (a per-parent $skip/$limit) is
// read when the related table has an index on the foreign column. Without
// one, every backend ranks the related rows in a window: reading them per
// parent would scan the table once per parent.
enum class ParentPage : unsigned char {
    Window,       // ROW_NUMBER() over the related rows, joined on its bounds
    KeysInPage,   // the joined row's id is among the ids of a correlated, paged subquery
    Lateral,      // LEFT JOIN LATERAL over a correlated, paged subquery
};

// How a table made from a model is declared (dialect/ddl.cpp).
struct TableForms {
    std::string_view text;                // a string column, the present marker included
    std::string_view key_text;            // a string column that is a key or indexed
    std::string_view any;                 // a column of no JSON type ("" for none)
    std::string_view integer;             // an integer column
    std::string_view real;                // a floating-point column
    std::string_view number;              // a "number" column: integers and floats
    std::string_view boolean;             // a boolean column
    std::string_view json;                // an object or array column
    std::string_view autoincrement_key;   // the whole declaration of an id the database assigns
    bool inline_indexes;                  // indexes are declared inside CREATE TABLE (else CREATE INDEX IF NOT EXISTS)
};

struct Dialect {
    Backend backend;
    char ident_quote;                     // quote around identifiers; doubled inside a name
    bool numbered_placeholders;           // "$n" counted from 1 (else "?")
    bool cast_float_params;               // a double's placeholder reads "CAST($n AS double precision)"
    bool backslash_escapes;               // string literals treat "\" as an escape character
    // How the server reads hand-written SQL, beyond the quotes above:
    bool dollar_quotes;                   // $$…$$ and $tag$…$tag$ are string literals
    bool escape_string_prefix;            // E'…' is a string literal in which "\" escapes
    bool bracket_names;                   // [name] is a quoted name
    bool hash_comments;                   // "#" opens a line comment
    bool dash_comment_needs_space;        // "--" opens a comment only before white space or a control character
    bool nested_comments;                 // "/*" inside a block comment opens another level
    bool executable_comments;             // the text of "/*!…*/" (and "/*M!…*/") is code the server runs
    bool like_has_default_escape;         // LIKE treats "\" as escape when no ESCAPE clause is given
    PathStyle path_style;                 // how json_path_literal writes a path
    bool quoted_key_escapes;              // a double-quoted path key may escape '"' and '\' (else such keys are refused)
    std::string_view json_eq;             // JSON equality of column {c} with bound text {p}, {op} "=" or "<>"
    std::string_view json_scalar;         // scalar text at {path} inside JSON column {c}
    std::string_view json_at;             // JSON text of the value at {path} in {c}; NULL when missing
    std::string_view json_number_at;      // the number at {path} in {c}, NULL for any other type
    std::string_view json_string_at;      // the string at {path} in {c}, NULL for any other type
    std::string_view json_bool_at;        // the boolean at {path} in {c} as the bound form, NULL otherwise
    std::string_view json_null_at;        // true when {path} in {c} holds JSON null
    std::string_view json_null_or_missing_at;  // true when {path} in {c} is missing or holds null; never NULL
    std::string_view json_object_at;      // true when {path} in {c} holds a JSON object
    std::string_view array_contains;      // JSON array {c} holds the scalar bound at {p}, no nested array searched ("" for none)
    MembershipBind membership_bind;       // what array_contains binds
    std::string_view array_holds_null;    // JSON array {c} holds a null element, no nested array searched ("" for none)
    std::string_view json_value_at;       // the JSON value at {path} in JSON value {c}, NULL when missing (JSON null stays)
    std::string_view json_is_array;       // JSON value {v} is an array (NULL when {v} is)
    std::string_view json_is_object;      // JSON value {v} is an object (NULL when {v} is)
    std::string_view json_elements;       // FROM item: the elements of {v} under alias {e}, no row unless {v} is an array
    std::string_view json_element;        // the JSON value of the current row of json_elements alias {e}
    std::string_view json_array_length;   // the number of elements of {v}, known to be an array
    std::string_view regex;               // {c} matches pattern {p} (options written inside the pattern)
    RegexSyntax regex_syntax;             // how the backend reads the pattern
    bool regex_states_case;               // a pattern says "(?-i)" when case-sensitive: the collation would decide
    std::string_view asc_nulls;           // after "ASC" so that nulls sort first, as documents do
    std::string_view desc_nulls;          // after "DESC" so that nulls sort last
    std::string_view offset_only_limit;   // LIMIT written before OFFSET when there is no limit ("" for none)
    std::string_view avg_cast_type;       // type an AVG input is cast to
    std::string_view int_sum;             // SUM {e} of an integer column, kept an integer (not a decimal)
    ParentPage indexed_parent_page;       // per-parent pages over an indexed foreign column
    bool indexed_count_per_owner;         // a count over an indexed foreign column is a correlated subquery
                                          // (else a LEFT JOIN over the related rows grouped by it)

    // Writes.
    std::string_view concat;              // text {a} followed by text {b}
    bool insert_returning;                // an INSERT yields the id the database assigned with RETURNING
    std::string_view last_insert_id;      // otherwise this read yields it, aliased {id}
    std::string_view replace_insert;      // head of an insert that replaces rows of the same id ("" when a clause does)
    std::string_view conflict_update;     // appended to an overwriting insert: {id} the key, {assign} the assignments
    std::string_view conflict_assign;     // one assignment of that clause, for the column {q}
    std::string_view delete_from;         // head of a DELETE from {table} under the alias t
    std::string_view one_row_update;      // confines an UPDATE to the first row of {table}{where}, by its {id}
    bool update_returning;                // an UPDATE yields the rows it changed with RETURNING
    std::string_view updated_id_reset;    // otherwise: clears the session variable that records the changed row's id,
    std::string_view updated_id_capture;  // the assignment that records it ({id} the id column),
    std::string_view updated_id_value;    // and the recorded id

    // Upserts: an INSERT with a conflict clause.
    std::string_view upsert_conflict;     // after the INSERT: {keys} the conflict keys, {assign} the assignments
    std::string_view upsert_guard_where;  // after the assignments, the update happening only when {guard} holds;
                                          // "" when the assignments carry the guard themselves:
    std::string_view upsert_guard_first;  // the first one records {guard}, then sets {q} to {v} or keeps it,
    std::string_view upsert_guard_next;   // the others follow the recorded guard,
    std::string_view upsert_guard_reset;  // which is cleared before the statement,
    std::string_view upsert_guard_passed; // and tells the read-back whether the row may be returned
    bool upsert_existing_by_table;        // conflict-clause expressions read the existing row as {table}.{column}

    // Writes at a path inside a JSON column.
    std::string_view json_param;          // the bound JSON text {p} as a JSON value
    std::string_view json_empty_object;   // an empty JSON object
    std::string_view json_from_number;    // the SQL number {e} as a JSON value
    std::string_view json_set_at;         // {c} with {v} at {path}, whose parent exists
    std::string_view json_insert_at;      // {c} with {v} at {path} only where {path} is missing
    std::string_view json_remove_at;      // {c} without what is at {path}

    // A statement that must not succeed: an INSERT ... SELECT whose value fails.
    std::string_view fail_with;           // fails when evaluated, its error naming the text {msg}
    std::string_view select_where;        // a one-row SELECT of {list} without a table, kept when {cond}

    TableForms table;                     // column types and index forms of the tables made from models
};

const Dialect& dialect_of(Backend backend);

// Fills a template: every "{name}" hole whose name is listed is replaced.
std::string fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string_view>> holes);

// The name between the backend's identifier quotes. Fails on a name holding
// NUL, which no backend accepts in statement text.
std::string quote_ident(const Dialect& d, std::string_view name);

// `text` as a string literal of the backend.
std::string string_literal(const Dialect& d, std::string_view text);

// The path literal (quotes included) for the segments inside a JSON column:
// '$.address.city' or '{address,city}' for ordinary names. Fails on a key
// the backend's path syntax cannot hold.
std::string json_path_literal(const Dialect& d, const std::vector<std::string>& segments);

// "$" followed by ".{segment}" per segment, as written for ordinary names.
std::string json_path_dollar(const std::vector<std::string>& segments);

// The table, qualified by the namespace when there is a non-empty one.
std::string qualified_table(const Dialect& d, const std::string* ns, std::string_view table);

// The JSON equality form; "<>" when negated.
std::string json_value_eq(const Dialect& d, std::string_view column, std::string_view placeholder, bool negate);

// The scalar text at `segments` inside `column`.
std::string json_extract_scalar(const Dialect& d, std::string_view column, const std::vector<std::string>& segments);

// The JSON text of the value at `segments` inside `column`, NULL when the
// path is missing: a stored null ("null") and a number keep what they are.
std::string json_extract_json(const Dialect& d, std::string_view column, const std::vector<std::string>& segments);

// One ORDER BY item that places nulls as the document database does:
// first when ascending, last when descending.
std::string order_item(const Dialect& d, std::string_view expr, bool descending);

}  // namespace kelvara::dialect
