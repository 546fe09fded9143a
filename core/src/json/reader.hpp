// A JSON text reader that hands what it reads to a handler (SAX style).
//
// The reader builds nothing itself, so the same grammar serves every
// consumer: the core builds JSON values, the Python binding builds Python
// objects straight from the text without an intermediate value. Strict
// JSON only: no comments, no trailing commas, no NaN; integers that fit
// 64 bits keep their integer form (non-negative ones unsigned), others
// become doubles. Nesting is bounded so that hostile text cannot exhaust
// the stack.
//
// Handler: null(), boolean(bool), signed_integer(int64), unsigned_integer(
// uint64), number(double), string(string_view), begin_object(),
// key(string_view), end_object(), begin_array(), end_array(). The views
// are valid only during the call. On a syntax error read_text returns
// false and the handler's partial state is the caller's to discard.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara::json {

// Each object or array opened adds one level; the top-level container is at level 1, so 512 nested
// containers read and the 513th makes read_text fail.
inline constexpr int kMaxReadDepth = 512;

namespace detail {

// Recursive descent over one buffer: p_ walks from the start of the text to end_ and never moves
// back, and each parsed token is passed straight to the handler.
template <class Handler>
class TextReader {
public:
    // Only pointers into `text` are kept, and `h` is held by reference, so both must outlive the
    // reader.
    TextReader(std::string_view text, Handler& h) : p_(text.data()), end_(text.data() + text.size()), h_(h) {}

    // A value followed by anything but white space fails: "1 2" reads 1, then finds p_ short of
    // end_ and returns false.
    bool run() {
        skip_ws();
        if (!value(0)) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The length check keeps the comparison inside the text, so a truncated "tru" at the end fails
    // instead of reading past end_.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Chooses the grammar by the first byte alone; any byte no other case claims goes to number(),
    // which rejects it unless it starts a number.
    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            // Only containers raise the depth; scalars inside them are read at their container's
            // level.
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': {
                if (!string()) return false;
                h_.string(std::string_view(buf_));
                return true;
            }
            case 't': return literal("true") && (h_.boolean(true), true);
            case 'f': return literal("false") && (h_.boolean(false), true);
            case 'n': return literal("null") && (h_.null(), true);
            default: return number();
        }
    }

    // Called with p_ on the opening brace. begin_object is sent before any member, so on failure
    // the handler may hold an object that was never closed.
    bool object(int depth) {
        if (depth > kMaxReadDepth) return false;
        ++p_;
        h_.begin_object();
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            h_.end_object();
            return true;
        }
        while (true) {
            skip_ws();
            // The key is passed to the handler before the value is read, because reading a string
            // value reuses buf_ and overwrites the key's bytes.
            if (p_ == end_ || *p_ != '"' || !string()) return false;
            h_.key(std::string_view(buf_));
            skip_ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_ws();
            if (!value(depth)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            // A comma followed by '}' fails at the string check above, so trailing commas are
            // rejected.
            if (*p_ != '}') return false;
            ++p_;
            h_.end_object();
            return true;
        }
    }

    // Same shape as object() without keys; "[1,]" fails because value() finds ']' and number()
    // rejects it.
    bool array(int depth) {
        if (depth > kMaxReadDepth) return false;
        ++p_;
        h_.begin_array();
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            h_.end_array();
            return true;
        }
        while (true) {
            skip_ws();
            if (!value(depth)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            h_.end_array();
            return true;
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Needs four hex digits; p_ moves only when all four are valid, e.g. "00e9" gives 0xE9.
    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex(p_[i]);
            if (d < 0) return false;
            out = out * 16 + static_cast<unsigned>(d);
        }
        p_ += 4;
        return true;
    }

    // Encodes a code point as UTF-8 into buf_ with one to four bytes; 0xE9 takes two bytes, 0xC3
    // then 0xA9.
    void utf8(unsigned cp) {
        if (cp < 0x80) {
            buf_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            buf_ += static_cast<char>(0xC0 | (cp >> 6));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf_ += static_cast<char>(0xE0 | (cp >> 12));
            buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            buf_ += static_cast<char>(0xF0 | (cp >> 18));
            buf_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buf_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buf_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads a string at p_ (on its opening quote) into buf_, unescaped.
    bool string() {
        // Steps past the opening quote; buf_ holds only this string's bytes from here on.
        ++p_;
        buf_.clear();
        while (true) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            buf_.append(run, static_cast<std::size_t>(p_ - run));
            // Raw control bytes below 0x20 are rejected inside strings, as are unterminated
            // strings.
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;  // backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': buf_ += '"'; break;
                case '\\': buf_ += '\\'; break;
                case '/': buf_ += '/'; break;
                case 'b': buf_ += '\b'; break;
                case 'f': buf_ += '\f'; break;
                case 'n': buf_ += '\n'; break;
                case 'r': buf_ += '\r'; break;
                case 't': buf_ += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned lo = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    utf8(cp);
                    break;
                }
                default: return false;
            }
        }
    }

    // Scans the number's grammar first and converts it afterwards, so conversion sees exactly the
    // span start..p_.
    bool number() {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        // A leading zero ends the integer part, so "01" reads as 0 and the stray "1" then fails in
        // the caller.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        // Numbers with no fraction and no exponent try integer form first: "-5" becomes signed,
        // "5" unsigned; "18446744073709551616" overflows uint64 and is read as a double.
        if (integral) {
            if (*start == '-') {
                std::int64_t v = 0;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) {
                    h_.signed_integer(v);
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) {
                    h_.unsigned_integer(v);
                    return true;
                }
            }
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p_, d);
        // A value beyond double range such as "1e400" reports out of range, so the whole read
        // fails.
        if (ptr != p_ || ec != std::errc()) return false;  // beyond double: not a JSON number we can hold
        h_.number(d);
        return true;
    }

    const char* p_;
    const char* end_;
    Handler& h_;
    // Reused for every string and key; the views given to the handler point into it and change
    // with the next string.
    std::string buf_;
};

}  // namespace detail

// Reads one JSON value from `text` (white space around it allowed).
template <class Handler>
bool read_text(std::string_view text, Handler& handler) {
    // The reader lives only for this call; the handler keeps whatever it built, even when false is
    // returned.
    return detail::TextReader<Handler>(text, handler).run();
}

}  // namespace kelvara::json
