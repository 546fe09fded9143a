// restore_rows over JSON values, and the boolean decoding both instances share.
#include "dialect/row.hpp"

#include "dialect/row_fold.hpp"
#include "json/reader.hpp"

#include <charconv>

namespace kelvara::dialect::row {

// Parses the whole text as a double, so trailing bytes or a parse error give -1; "1", "1.0" and
// "1e0" give 1, "0" and "-0" give 0, and "2" or "1x" give -1.
int bool_of_text(std::string_view text) {
    if (text.empty()) return -1;
    double x = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, x);
    if (ec != std::errc() || ptr != end) return -1;
    return x == 1 ? 1 : x == 0 ? 0 : -1;
}

namespace {

// Builds a JSON value from what the reader reports.
class JsonBuilder {
public:
    // The top-level value. put writes here only when no container is open, so it holds the
    // outermost value once its end is reported.
    Json result;

    void null() { put(Json()); }
    void boolean(bool b) { put(Json(b)); }
    void signed_integer(std::int64_t v) { put(Json(v)); }
    void unsigned_integer(std::uint64_t v) { put(Json(v)); }
    void number(double v) { put(Json(v)); }
    void string(std::string_view s) { put(Json(std::string(s))); }
    void begin_object() { open(Json::object()); }
    void begin_array() { open(Json::array()); }
    // The name goes into the slot of the innermost open object and is used by the next put into
    // that object.
    void key(std::string_view k) { keys_.back().assign(k); }
    void end_object() { close(); }
    void end_array() { close(); }

private:
    // Each open container gets a key slot of its own, so stack_ and keys_ always have the same
    // length and a closed object's pending key is dropped with it.
    void open(Json v) {
        stack_.push_back(std::move(v));
        keys_.emplace_back();
    }
    // A finished container is put into its parent, or into result at the top, so nesting is built
    // from the inside out.
    void close() {
        Json v = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        put(std::move(v));
    }
    void put(Json v) {
        if (stack_.empty()) {
            result = std::move(v);
        } else if (stack_.back().is_array()) {
            stack_.back().push_back(std::move(v));
        } else {
            stack_.back().get_ref<JsonObject&>().insert_or_assign(keys_.back(), std::move(v));  // the last duplicate wins
        }
    }
    std::vector<Json> stack_;
    std::vector<std::string> keys_;
};

class JsonIo {
public:
    using Obj = Json;
    using Ref = Json*;
    using Cell = const Json*;

    // Aliases are indexed by column number, with the present alias appended last, so that column
    // index columns.size() (FoldShape::present_col) reads the present text.
    JsonIo(const JsonArray& rows, const FoldShape& fs) : rows_(rows) {
        aliases_.reserve(fs.shape.columns.size() + 1);
        for (const auto& c : fs.shape.columns) aliases_.push_back(&c.alias);
        if (fs.shape.present) aliases_.push_back(&*fs.shape.present);
        keys_ = &fs.keys;
        defaults_ = &fs.defaults;
    }

    std::size_t size() const { return rows_.size(); }
    bool is_object(std::size_t r) const { return rows_[r].is_object(); }
    Cell cell(std::size_t r, std::size_t col) const { return json::member(rows_[r], *aliases_[col]); }
    // A null pointer, which means a missing key, counts the same as a stored JSON null.
    bool cell_null(Cell c) const { return c == nullptr || c->is_null(); }
    // Dereferences the cell, so it is called only with a cell already known to be present.
    bool cell_string(Cell c, std::string_view& out) const {
        if (!c->is_string()) return false;
        out = c->str();
        return true;
    }
    // A string's key borrows its text from the row; any other value is compacted into scratch_,
    // valid only until the next such call. Id 7 gives bytes "7" with text false, which never
    // equals the string "7".
    KeyRef cell_key(Cell c) const {
        if (c->is_string()) return {true, c->str()};
        scratch_.clear();
        json::compact_to(scratch_, *c);
        return {false, scratch_};
    }
    // A string's key is its own text, which the rows keep.
    KeyRef keep(Cell, KeyRef key, KeyArena& arena) const {
        // Only keys written into scratch_ need copying; string keys already live as long as the
        // rows.
        if (!key.text) key.bytes = arena.store(key.bytes);
        return key;
    }
    void done() const {}
    Obj hold(Cell) const { return Json(); }  // the rows are not changed under the fold
    std::size_t held() const { return 0; }
    void release(std::size_t) const {}
    // Returns a copy of the cell, or null for a missing one. With `json`, string text is parsed,
    // and the text "null" sets stored_null so the fold writes it as a value.
    Obj load(Cell c, bool json, bool& stored_null) const {
        if (c == nullptr) return Json();
        if (json && c->is_string()) {
            JsonBuilder b;
            if (!json::read_text(c->str(), b)) return *c;  // text that does not parse stays text
            stored_null = b.result.is_null();
            return std::move(b.result);
        }
        return *c;
    }
    void decode_bool(Obj& v) const {
        int b = -1;
        if (v.is_string()) b = bool_of_text(v.str());
        else if (v.is_number()) b = v.get<double>() == 1 ? 1 : v.get<double>() == 0 ? 0 : -1;
        if (b >= 0) v = b == 1;
    }
    // Converts only when nothing is lost. As float, an integer within ±2^53 becomes a double (3 to
    // 3.0); otherwise an integral double in int64 range becomes an integer (3.0 to 3), and 3.5
    // stays.
    void decode_number(Obj& v, bool as_float) const {
        if (as_float) {
            if (v.is_number_unsigned()) {
                const auto u = v.get<std::uint64_t>();
                if (exact_double(u)) v = static_cast<double>(u);
            } else if (v.is_number_integer()) {
                const auto i = v.get<std::int64_t>();
                if (exact_double(i)) v = static_cast<double>(i);
            }
        } else if (v.is_number_float()) {
            if (const auto i = integral(v.get<double>())) v = *i;
        }
    }
    Obj object() const { return Json::object(); }
    Obj array(std::size_t n) const {
        Json a = Json::array();
        a.get_ref<JsonArray&>().reserve(n);
        return a;
    }
    Obj null() const { return Json(); }
    bool is_null(const Obj& v) const { return v.is_null(); }
    Ref ref(Obj& v) const { return &v; }
    void put(Ref obj, std::size_t key, Obj&& v) const {
        obj->get_ref<JsonObject&>().insert_or_assign((*keys_)[key], std::move(v));
    }
    // The index is ignored because RowFold sets elements 0..n-1 in order, so appending gives the
    // same array.
    void set(Ref arr, std::size_t, Obj v) const { arr->push_back(std::move(v)); }  // in order
    // Returns 0 when the key is missing, 2 when the member is not an object, and 1 with `out`
    // pointing at the member object.
    int member(Ref obj, std::size_t key, Ref& out) const {
        auto& o = obj->get_ref<JsonObject&>();
        auto it = o.find((*keys_)[key]);
        if (it == o.end()) return 0;
        if (!it->second.is_object()) return 2;
        out = &it->second;
        return 1;
    }
    // JSON objects keep their keys in byte order by themselves.
    void order_keys(Ref) const {}
    Ref put_object(Ref obj, std::size_t key) const {
        // Any existing member under the key is replaced, and the returned pointer addresses the
        // new empty object inside obj.
        return &obj->get_ref<JsonObject&>().insert_or_assign((*keys_)[key], Json::object()).first->second;
    }
    bool holds(Ref obj, std::size_t key) const {
        const Json* v = json::member(*obj, (*keys_)[key]);
        return v != nullptr && !v->is_null();
    }
    // Returns a copy, so each document gets its own default value.
    Obj fill(std::size_t d) const { return *(*defaults_)[d]; }

private:
    const JsonArray& rows_;
    std::vector<const std::string*> aliases_;
    const std::vector<std::string>* keys_;
    const std::vector<const Json*>* defaults_;
    mutable std::string scratch_;  // the key of a value that is not a string
};

}  // namespace

// The shape is parsed first, so shape errors are thrown even when `rows` is not an array.
Json restore_rows_json(const Json& shape_value, const Json& rows) {
    const RowShape shape = RowShape::from_value(shape_value);
    Json out = Json::array();
    if (!rows.is_array()) return out;
    const FoldShape fs(shape);
    JsonIo io(rows.get_ref<const JsonArray&>(), fs);
    RowFold<JsonIo> fold(fs, io);
    auto& docs = out.get_ref<JsonArray&>();
    // The fold gives indices 0, 1, 2 in turn. An index equal to the size appends, and an earlier
    // index replaces the null placeholder left for a group that is rebuilt at the end.
    fold.run([&](std::size_t index, Json doc) {
        if (index == docs.size()) docs.push_back(std::move(doc));
        else docs[index] = std::move(doc);
    });
    return out;
}

}  // namespace kelvara::dialect::row
