// Hand-written SQL: named parameters, read/write classification.
//
// Both the placeholder rewrite and the classification walk the text with the
// same notion of what is code: quoted sections ('…', "…", `…`) and comments
// are never read as placeholders or keywords, so a ":name" inside a string
// literal stays text and a word inside a comment decides nothing.
#include "dialect/raw.hpp"

#include "dialect/sql_dialect.hpp"
#include "error/core_error.hpp"

#include <set>
#include <vector>

namespace kelvara::dialect::raw {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

// The end of the quoted section opened at `i` (one past its closing quote,
// or the end of the text); a doubled quote inside does not close it.
std::size_t quoted_end(std::string_view s, std::size_t i) {
    const char q = s[i];
    std::size_t j = i + 1;
    while (j < s.size()) {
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

// The end of the comment opened at `i` ("--" up to the line break, which is
// not part of it; "/*" through "*/"), or npos when no comment opens there.
std::size_t comment_end(std::string_view s, std::size_t i) {
    if (s.compare(i, 2, "--") == 0) {
        const std::size_t nl = s.find('\n', i + 2);
        return nl == std::string_view::npos ? s.size() : nl;
    }
    if (s.compare(i, 2, "/*") == 0) {
        const std::size_t close = s.find("*/", i + 2);
        return close == std::string_view::npos ? s.size() : close + 2;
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
// other character on its own; literals and comments left out.
std::vector<std::string> code_tokens(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (is_quote(c)) {
            i = quoted_end(s, i);
            out.emplace_back("'");  // stands for any literal or quoted name
            continue;
        }
        if (std::size_t end = comment_end(s, i); end != std::string_view::npos) {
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

// A word that only a statement changing data contains. "REPLACE" is left
// out: it is a common string function in reads.
bool is_write_word(const std::string& w) {
    return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE" || w == "UPSERT" || w == "TRUNCATE";
}

bool contains_write_word(const std::vector<std::string>& tokens) {
    for (const std::string& t : tokens)
        if (is_write_word(t)) return true;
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

bool infer_is_write(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '(') {
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
    }
    std::size_t j = i;
    while (j < text.size() && is_word_char(text[j])) ++j;
    const std::string first = upper(text.substr(i, j - i));

    if (first == "SELECT" || first == "SHOW" || first == "TABLE") return false;
    if (first == "WITH") {
        // A common table expression may introduce, or itself hold, a write
        // (WITH d AS (DELETE … RETURNING *) SELECT …).
        return contains_write_word(code_tokens(text.substr(j)));
    }
    if (first == "EXPLAIN") {
        // EXPLAIN ANALYZE runs the explained statement.
        const auto tokens = code_tokens(text.substr(j));
        bool analyze = false;
        for (const std::string& t : tokens) analyze = analyze || t == "ANALYZE" || t == "ANALYSE";
        return analyze && contains_write_word(tokens);
    }
    if (first == "PRAGMA") {
        // PRAGMA name = value sets the pragma; PRAGMA name and
        // PRAGMA name(arg) read it.
        for (const std::string& t : code_tokens(text.substr(j)))
            if (t == "=") return true;
        return false;
    }
    return true;
}

RawStmt compile_raw_stmt(Backend backend, std::string_view text, const Json& params, std::optional<bool> is_write) {
    bool blank = true;
    for (char c : text) blank = blank && is_space(c);
    if (blank) throw CoreError("原生 SQL 文本为空");

    RawStmt out;
    out.is_write = is_write ? *is_write : infer_is_write(text);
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

    const Dialect& d = dialect_of(backend);
    const auto& named = params.get_ref<const JsonObject&>();
    std::set<std::string, std::less<>> used;
    std::string& sql = out.text;
    sql.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_quote(c)) {
            const std::size_t end = quoted_end(text, i);
            sql.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (std::size_t end = comment_end(text, i); end != std::string_view::npos) {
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
