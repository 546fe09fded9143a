// Hand-written SQL: named parameters, read/write classification, one
// statement per text.
//
// The placeholder rewrite, the classification and the statement count all
// walk the text with the same notion of what is code, read from the
// backend's Dialect: string literals (with PostgreSQL's dollar quotes and
// E'…' strings, MySQL's backslash escapes), quoted names and comments (with
// MySQL's "#" and its "-- " that needs a space, PostgreSQL's nested block
// comments) are never read as placeholders, keywords or statement ends, so
// a ":name" inside a literal stays text and a word inside a comment decides
// nothing. MySQL's "/*!…*/" is the exception the other way: the server runs
// its text, so it is read as code.
#include "dialect/raw.hpp"

#include "dialect/sql_dialect.hpp"
#include "error/core_error.hpp"

#include <array>
#include <set>
#include <vector>

namespace kelvara::dialect::raw {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// A character that may continue an unquoted name ("$" and non-ASCII bytes
// included): a quote prefix or a "$" right after one belongs to the name.
bool is_name_char(char c) { return is_word_char(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// The end of the section opened by the quote at `i` (one past its closing
// quote, or the end of the text). A doubled quote inside does not close it,
// nor, with `backslash`, a quote after "\".
std::size_t quoted_end(std::string_view s, std::size_t i, bool backslash) {
    const char q = s[i];
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (backslash && s[j] == '\\') {
            j += 2;
            continue;
        }
        if (s[j] == q) {
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

// "$tag$" (or "$$") opening at `i`: the end of the literal it opens, or npos
// when no dollar quote opens there ("$1" is a placeholder).
std::size_t dollar_quoted_end(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    if (j < s.size() && !is_digit(s[j])) {
        while (j < s.size() && is_name_char(s[j]) && s[j] != '$') ++j;
    }
    if (j >= s.size() || s[j] != '$') return std::string_view::npos;
    const std::string_view tag = s.substr(i, j + 1 - i);
    const std::size_t close = s.find(tag, j + 1);
    return close == std::string_view::npos ? s.size() : close + tag.size();
}

// The end of the block comment opened at `i`, through its "*/" (or to the
// end); with `nested`, each "/*" inside needs its own "*/".
std::size_t block_comment_end(std::string_view s, std::size_t i, bool nested) {
    int depth = 1;
    std::size_t j = i + 2;
    while (j + 1 < s.size()) {
        if (s[j] == '*' && s[j + 1] == '/') {
            j += 2;
            if (--depth == 0) return j;
            continue;
        }
        if (nested && s[j] == '/' && s[j + 1] == '*') {
            j += 2;
            ++depth;
            continue;
        }
        ++j;
    }
    return s.size();
}

std::size_t line_end(std::string_view s, std::size_t from) {
    const std::size_t nl = s.find('\n', from);
    return nl == std::string_view::npos ? s.size() : nl;
}

// The end of the literal, quoted name or comment that opens at `i` (a line
// comment ends before its line break), or npos when code goes on there.
std::size_t opaque_end(const Dialect& d, std::string_view s, std::size_t i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const bool after_name = i > 0 && is_name_char(s[i - 1]);
    switch (c) {
        case '\'':
        case '"': return quoted_end(s, i, d.backslash_escapes);
        case '`': return quoted_end(s, i, false);
        case '[': {
            if (!d.bracket_names) break;
            const std::size_t close = s.find(']', i + 1);
            return close == std::string_view::npos ? s.size() : close + 1;
        }
        case 'E':
        case 'e':
            if (d.escape_string_prefix && next == '\'' && !after_name) return quoted_end(s, i + 1, true);
            break;
        case '$':
            if (d.dollar_quotes && !after_name) return dollar_quoted_end(s, i);
            break;
        case '#':
            if (d.hash_comments) return line_end(s, i + 1);
            break;
        case '-': {
            if (next != '-') break;
            const unsigned char after = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
            if (d.dash_comment_needs_space && after > 0x20 && after != 0x7f) break;
            return line_end(s, i + 2);
        }
        case '/': {
            if (next != '*') break;
            const std::string_view rest = s.substr(i + 2);
            if (d.executable_comments && (rest.starts_with("!") || rest.starts_with("M!"))) break;
            return block_comment_end(s, i, d.nested_comments);
        }
        default: break;
    }
    return std::string_view::npos;
}

std::string upper(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The code of a statement as a flat token list: words upper-cased, every
// other character on its own; each literal or quoted name as "'", comments
// and white space left out.
std::vector<std::string> code_tokens(const Dialect& d, std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (std::size_t end = opaque_end(d, s, i); end != std::string_view::npos) {
            const bool comment = c == '#' || c == '-' || c == '/';
            if (!comment) out.emplace_back("'");
            i = end;
            continue;
        }
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (is_word_char(c)) {
            std::size_t j = i;
            while (j < s.size() && is_word_char(s[j])) ++j;
            out.push_back(upper(s.substr(i, j - i)));
            i = j;
            continue;
        }
        out.emplace_back(1, c);
        ++i;
    }
    return out;
}

bool contains(const std::vector<std::string>& tokens, std::string_view word) {
    for (const std::string& t : tokens)
        if (t == word) return true;
    return false;
}

// A word that only a statement changing data contains. "REPLACE" is left
// out: it is a common string function in reads.
bool is_write_word(const std::string& w) {
    return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE" || w == "UPSERT" || w == "TRUNCATE";
}

// A data-changing statement inside, or rows sent INTO somewhere: a new table
// (PostgreSQL), a file or variables (MySQL). A query has no other use for
// the word, so any INTO counts.
bool writes_somewhere(const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens)
        if (is_write_word(t) || t == "INTO") return true;
    return false;
}

// SQLite pragmas whose call form takes a table, an index or a limit and only
// reads; in every other pragma the call form sets the value.
constexpr std::array<std::string_view, 10> kReadingPragmaCalls{
    "TABLE_INFO",       "TABLE_XINFO",     "TABLE_LIST", "INDEX_INFO",      "INDEX_XINFO",
    "INDEX_LIST",       "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"};
// Pragmas that change the database file even without a value.
constexpr std::array<std::string_view, 3> kActingPragmas{"OPTIMIZE", "INCREMENTAL_VACUUM", "WAL_CHECKPOINT"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

// PRAGMA [schema.]name, [schema.]name = value or [schema.]name(value), the
// tokens after the word PRAGMA.
bool pragma_writes(const std::vector<std::string>& tokens) {
    std::string name;
    for (const std::string& t : tokens) {
        if (t == "=") return true;
        if (t == "(") return !listed(kReadingPragmaCalls, name);
        if (t == ";") break;
        if (is_word_char(t[0])) name = t;
    }
    return listed(kActingPragmas, name);
}

// Whether a CREATE statement defines a routine or trigger, whose body holds
// statements of its own between BEGIN and END.
bool defines_a_body(const std::vector<std::string>& tokens) {
    if (tokens.empty() || tokens[0] != "CREATE") return false;
    std::size_t i = 1;
    auto at = [&](std::size_t k) -> std::string_view { return k < tokens.size() ? tokens[k] : std::string_view(); };
    while (i < tokens.size()) {
        const std::string_view t = at(i);
        if (t == "OR" || t == "REPLACE" || t == "TEMP" || t == "TEMPORARY" || t == "CONSTRAINT" || t == "AGGREGATE") {
            ++i;
            continue;
        }
        if (t == "DEFINER") {  // DEFINER = user, 'user'@'host' or CURRENT_USER()
            i += at(i + 1) == "=" ? 3 : 2;
            if (at(i) == "@") i += 2;
            if (at(i) == "(" && at(i + 1) == ")") i += 2;
            continue;
        }
        break;
    }
    const std::string_view kind = at(i);
    return kind == "TRIGGER" || kind == "PROCEDURE" || kind == "FUNCTION" || kind == "EVENT";
}

// Whether code follows the end of the first statement: a ";" (outside the
// BEGIN … END body of a routine or trigger) after which more than further
// ";" comes.
bool holds_more_than_one_statement(const std::vector<std::string>& tokens) {
    const bool body = defines_a_body(tokens);
    int depth = 0;
    std::size_t i = 0;
    for (; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == ";" && depth == 0) break;
        if (!body) continue;
        if (t == "BEGIN" || t == "CASE") {
            ++depth;
        } else if (t == "END" && i + 1 < tokens.size()) {
            // END IF, END LOOP, END WHILE, END REPEAT and END FOR close blocks
            // that were not counted; END CASE closes a counted CASE.
            const std::string& what = tokens[i + 1];
            if (what == "IF" || what == "LOOP" || what == "WHILE" || what == "REPEAT" || what == "FOR") {
                ++i;
                continue;
            }
            if (what == "CASE") ++i;
            if (depth > 0) --depth;
        } else if (t == "END" && depth > 0) {
            --depth;
        }
    }
    for (; i < tokens.size(); ++i)
        if (tokens[i] != ";") return true;
    return false;
}

}  // namespace

Json RawStmt::to_value() && {
    Json out = Json::object();
    auto& obj = out.get_ref<JsonObject&>();
    obj.insert_or_assign("isWrite", Json(is_write));
    obj.insert_or_assign("params", Json(std::move(params)));
    obj.insert_or_assign("sql", Json(std::move(text)));
    return out;
}

bool infer_is_write(Backend backend, std::string_view text) {
    const Dialect& d = dialect_of(backend);
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '(') {
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
    }
    std::size_t j = i;
    while (j < text.size() && is_word_char(text[j])) ++j;
    const std::string first = upper(text.substr(i, j - i));
    const std::string_view rest = text.substr(j);

    if (first == "SELECT") return contains(code_tokens(d, rest), "INTO");
    if (first == "WITH") {
        // A common table expression may introduce, or itself hold, a write
        // (WITH d AS (DELETE … RETURNING *) SELECT …).
        return writes_somewhere(code_tokens(d, rest));
    }
    if (first == "SHOW" || first == "TABLE") return false;
    if (first == "EXPLAIN") {
        // EXPLAIN ANALYZE runs the explained statement.
        const auto tokens = code_tokens(d, rest);
        return (contains(tokens, "ANALYZE") || contains(tokens, "ANALYSE")) && writes_somewhere(tokens);
    }
    if (first == "PRAGMA") return pragma_writes(code_tokens(d, rest));
    return true;
}

RawStmt compile_raw_stmt(Backend backend, std::string_view text, const Json& params, std::optional<bool> is_write) {
    bool blank = true;
    for (char c : text) blank = blank && is_space(c);
    if (blank) throw CoreError("原生 SQL 文本为空");

    const Dialect& d = dialect_of(backend);
    if (holds_more_than_one_statement(code_tokens(d, text)))
        throw CoreError("原生 SQL 只能包含一条语句：分号之后还有语句");

    RawStmt out;
    out.is_write = is_write ? *is_write : infer_is_write(backend, text);
    if (params.is_null()) {
        out.text = std::string(text);
        return out;
    }
    if (params.is_array()) {
        out.text = std::string(text);
        out.params = params.get_ref<const JsonArray&>();
        return out;
    }
    if (!params.is_object()) {
        const char* kind = params.is_boolean() ? "bool" : params.is_number() ? "number" : "string";
        throw CoreError(std::string("原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 ") + kind);
    }

    const auto& named = params.get_ref<const JsonObject&>();
    std::set<std::string, std::less<>> used;
    std::string& sql = out.text;
    sql.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::size_t end = opaque_end(d, text, i); end != std::string_view::npos) {
            sql.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            sql.append("::");
            i += 2;
            continue;
        }
        if (c == ':' && i + 1 < text.size() && (is_letter(text[i + 1]) || text[i + 1] == '_')) {
            std::size_t j = i + 1;
            while (j < text.size() && is_word_char(text[j])) ++j;
            const std::string_view name = text.substr(i + 1, j - i - 1);
            auto it = named.find(name);
            if (it == named.end())
                throw CoreError("原生 SQL 命名参数 :" + std::string(name) + " 未在 params 中提供");
            used.emplace(name);
            out.params.push_back(it->second);
            if (d.numbered_placeholders) sql += "$" + std::to_string(out.params.size());
            else sql += '?';
            i = j;
            continue;
        }
        sql += c;
        ++i;
    }

    std::string unused;
    for (const auto& [name, value] : named) {
        if (used.count(std::string_view(name))) continue;
        if (!unused.empty()) unused += ", ";
        unused += std::string(name);
    }
    if (!unused.empty()) throw CoreError("原生 SQL params 中存在未使用的命名参数: " + unused);
    return out;
}

}  // namespace kelvara::dialect::raw
