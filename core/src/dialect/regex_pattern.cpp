// PCRE patterns rewritten for Python's re (SQLite's REGEXP is the host's
// Python function) and for PostgreSQL's advanced regular expressions.
//
// One left-to-right scan keeps track of where it is (inside a bracket
// expression or not, after a quantifier or not) and copies every token,
// rewriting those the target spells otherwise and refusing those it has no
// spelling for. MySQL's ICU and MariaDB's PCRE2 read PCRE as it is: only
// the options are added there, case sensitivity always stated, because a
// case-insensitive collation would otherwise make every pattern so.
#include "dialect/regex_pattern.hpp"

#include "error/core_error.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kelvara::dialect {

namespace {

struct Options {
    bool i = false;  // case-insensitive
    bool m = false;  // "^" and "$" also at line breaks
    bool s = false;  // "." also matches a newline
    bool x = false;  // white space and "#" comments in the pattern are ignored
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_escape(char prefix, std::uint32_t value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%c%0*X", prefix, width, static_cast<unsigned>(value));
    return buf;
}

class Rewriter {
public:
    Rewriter(const Dialect& d, std::string_view pattern, Options o, std::string_view field)
        : d_(d), p_(pattern), o_(o), field_(field), python_(d.regex_syntax == RegexSyntax::Python) {}

    std::string run() {
        while (i_ < p_.size()) {
            const char c = p_[i_];
            if (o_.x && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) {
                copy(1);
            } else if (o_.x && c == '#') {
                const std::size_t end = p_.find('\n', i_);
                copy((end == std::string_view::npos ? p_.size() : end) - i_);
            } else if (c == '\\') {
                escape(false);
                quantified_ = false;
            } else if (c == '[') {
                bracket();
                quantified_ = false;
            } else if (c == '(') {
                group();
                quantified_ = false;
            } else if (c == '{') {
                brace();
            } else if (c == '*' || c == '+' || c == '?') {
                quantifier(c);
            } else if (c == '.' && !python_ && !o_.s) {
                // PCRE's dot stops at a newline; PostgreSQL's does not.
                out_ += "[^\\n]";
                ++i_;
                quantified_ = false;
            } else if (c == '$' && !python_ && !o_.m) {
                // PCRE's "$" also matches before a final newline.
                out_ += "(?=\\n?\\Z)";
                ++i_;
                quantified_ = false;
            } else {
                copy(1);
                quantified_ = false;
            }
        }
        return std::move(out_);
    }

private:
    [[noreturn]] void refuse(std::string_view construct) const {
        throw CoreError("$regex 的模式含后端 " + std::string(d_.backend.name()) + " 无法等价表达的写法 " +
                        std::string(construct) + "（字段 " + std::string(field_) + "），拒绝静默按不同语义匹配");
    }

    void copy(std::size_t n) {
        out_.append(p_.substr(i_, n));
        i_ += n;
    }

    // A quantifier after a quantifier: "?" makes it lazy (both targets know
    // that), "+" possessive (PostgreSQL does not).
    void quantifier(char c) {
        if (quantified_ && c == '+' && !python_) refuse(p_.substr(i_ - 1, 2));
        const bool follows = quantified_;
        copy(1);
        quantified_ = !follows;
    }

    // "{n}", "{n,}" and "{n,m}" repeat; PCRE reads any other brace as a
    // literal character, which the targets would read as a quantifier or
    // an error.
    void brace() {
        std::size_t j = i_ + 1;
        const std::size_t first = j;
        while (j < p_.size() && is_digit(p_[j])) ++j;
        bool valid = j > first;
        if (valid && j < p_.size() && p_[j] == ',') {
            ++j;
            while (j < p_.size() && is_digit(p_[j])) ++j;
        }
        valid = valid && j < p_.size() && p_[j] == '}';
        if (valid) {
            copy(j + 1 - i_);
            quantified_ = true;
        } else {
            out_ += "\\{";
            ++i_;
            quantified_ = false;
        }
    }

    void group() {
        if (i_ + 1 >= p_.size() || p_[i_ + 1] != '?') {
            copy(1);
            return;
        }
        const std::string_view rest = p_.substr(i_ + 2);
        for (std::string_view kept : {":", "=", "!", "<=", "<!"})
            if (rest.starts_with(kept)) {
                copy(2 + kept.size());
                return;
            }
        if (rest.starts_with("#")) {
            // A comment, up to its closing parenthesis, copied unread.
            const std::size_t end = p_.find(')', i_);
            if (end == std::string_view::npos) refuse("(?#");
            copy(end + 1 - i_);
            return;
        }
        if (python_ && (rest.starts_with(">") || rest.starts_with("P<") || rest.starts_with("P=") ||
                        rest.starts_with("P>"))) {
            copy(3);
            return;
        }
        // Named groups, flags inside the pattern, recursion and the like.
        refuse(p_.substr(i_, std::min<std::size_t>(4, p_.size() - i_)));
    }

    void bracket() {
        const std::size_t start = i_;
        copy(1);
        if (i_ < p_.size() && p_[i_] == '^') copy(1);
        if (i_ < p_.size() && p_[i_] == ']') copy(1);
        while (i_ < p_.size() && p_[i_] != ']') {
            const char c = p_[i_];
            if (c == '\\') {
                escape(true);
            } else if (c == '[' && i_ + 1 < p_.size() && (p_[i_ + 1] == ':' || p_[i_ + 1] == '=' || p_[i_ + 1] == '.')) {
                // A POSIX class such as "[:alpha:]": PostgreSQL has them, Python does not.
                const char kind = p_[i_ + 1];
                const std::size_t end = p_.find(std::string{kind, ']'}, i_ + 2);
                if (python_ || end == std::string_view::npos) refuse(p_.substr(i_, std::min<std::size_t>(9, p_.size() - i_)));
                copy(end + 2 - i_);
            } else {
                copy(1);
            }
        }
        if (i_ >= p_.size()) refuse(p_.substr(start));
        copy(1);
    }

    // "\x" with its digits: "\xh", "\xhh" or "\x{h...}".
    void hex() {
        std::size_t j = i_ + 2;
        std::uint32_t value = 0;
        if (j < p_.size() && p_[j] == '{') {
            const std::size_t close = p_.find('}', j);
            if (close == std::string_view::npos || close == j + 1 || close - j > 9) refuse(p_.substr(i_, 3));
            for (std::size_t k = j + 1; k < close; ++k) {
                const int h = hex_value(p_[k]);
                if (h < 0) refuse(p_.substr(i_, close + 1 - i_));
                value = value * 16 + static_cast<std::uint32_t>(h);
            }
            j = close + 1;
        } else {
            for (int n = 0; n < 2 && j < p_.size() && hex_value(p_[j]) >= 0; ++n, ++j)
                value = value * 16 + static_cast<std::uint32_t>(hex_value(p_[j]));
        }
        if (value > 0x10FFFF || (value == 0 && !python_)) refuse(p_.substr(i_, j - i_));
        if (python_) out_ += value <= 0xFF ? hex_escape('x', value, 2) : hex_escape('U', value, 8);
        else out_ += value <= 0xFFFF ? hex_escape('u', value, 4) : hex_escape('U', value, 8);
        i_ = j;
    }

    void escape(bool in_class) {
        if (i_ + 1 >= p_.size()) refuse("\\");
        const char c = p_[i_ + 1];
        if (!is_alpha(c)) {
            // Escaped punctuation, a back reference or an octal escape.
            copy(2);
            return;
        }
        if (c == 'x') return hex();
        if (c == 'c') {
            if (i_ + 2 >= p_.size()) refuse("\\c");
            if (!python_) return copy(3);
            char ch = p_[i_ + 2];
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            out_ += hex_escape('x', static_cast<unsigned char>(ch) ^ 0x40u, 2);
            i_ += 3;
            return;
        }
        // Letters both read as PCRE does.
        std::string_view same = in_class ? "bdswnrtfa" : "dDsSwWAnrtfa";
        if (same.find(c) != std::string_view::npos) return copy(2);
        std::string_view replacement;
        if (c == 'e') replacement = python_ ? "\\x1B" : "\\e";
        else if (python_ && std::string_view(in_class ? "DSW" : "bB").find(c) != std::string_view::npos) return copy(2);
        else if (!python_ && !in_class && c == 'b') replacement = "\\y";  // a word boundary, not a backspace
        else if (!python_ && !in_class && c == 'B') replacement = "\\Y";
        else if (!in_class && c == 'z') replacement = "\\Z";
        else if (!in_class && c == 'Z') replacement = "(?=\\n?\\Z)";
        if (replacement.empty()) refuse(p_.substr(i_, 2));
        out_ += replacement;
        i_ += 2;
    }

    const Dialect& d_;
    std::string_view p_;
    Options o_;
    std::string_view field_;
    bool python_;
    std::size_t i_ = 0;
    bool quantified_ = false;  // the last token was a quantifier
    std::string out_;
};

Options read_options(const Dialect& d, std::string_view options, std::string_view field) {
    Options o;
    std::string unknown;
    for (char ch : options) {
        if (ch == 'i') o.i = true;
        else if (ch == 'm') o.m = true;
        else if (ch == 's') o.s = true;
        else if (ch == 'x') o.x = true;
        else if (ch != 'u') unknown += ch;  // "u" is what every pattern is: UTF-8
    }
    if (!unknown.empty())
        throw CoreError("$regex 的 $options 含后端 " + std::string(d.backend.name()) + " 无法表达的 flags（" + unknown +
                        "）（字段 " + std::string(field) + "），拒绝静默按不同语义匹配");
    return o;
}

}  // namespace

std::string backend_regex(const Dialect& d, std::string_view pattern, std::string_view options,
                          std::string_view field) {
    const Options o = read_options(d, options, field);
    std::string flags;
    std::string body;
    switch (d.regex_syntax) {
        case RegexSyntax::Pcre:
            if (o.i) flags += 'i';
            if (o.m) flags += 'm';
            if (o.s) flags += 's';
            if (o.x) flags += 'x';
            if (!o.i && d.regex_states_case) flags += "-i";
            body = std::string(pattern);
            break;
        case RegexSyntax::Python:
            if (o.i) flags += 'i';
            if (o.m) flags += 'm';
            if (o.s) flags += 's';
            if (o.x) flags += 'x';
            body = Rewriter(d, pattern, o, field).run();
            break;
        case RegexSyntax::Are:
            // "w": "^" and "$" at line breaks, "." (rewritten unless "s") and
            // negated brackets across them, as PCRE's multiline mode.
            if (o.i) flags += 'i';
            if (o.m) flags += 'w';
            if (o.x) flags += 'x';
            body = Rewriter(d, pattern, o, field).run();
            break;
    }
    return flags.empty() ? body : "(?" + flags + ")" + body;
}

}  // namespace kelvara::dialect
