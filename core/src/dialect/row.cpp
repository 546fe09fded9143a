// restore_rows over JSON values, and the boolean decoding both instances share.
#include "dialect/row.hpp"

#include "dialect/row_fold.hpp"

#include <charconv>

namespace kelvara::dialect::row {

int bool_of_text(std::string_view text) {
    if (text.empty()) return -1;
    double x = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, x);
    if (ec != std::errc() || ptr != end) return -1;
    return x == 1 ? 1 : x == 0 ? 0 : -1;
}

namespace {

class JsonIo {
public:
    using Obj = Json;
    using Ref = Json*;
    using Cell = const Json*;

    JsonIo(const JsonArray& rows, const FoldShape& fs) : rows_(rows) {
        aliases_.reserve(fs.shape.columns.size() + 1);
        for (const auto& c : fs.shape.columns) aliases_.push_back(&c.alias);
        if (fs.shape.present) aliases_.push_back(&*fs.shape.present);
        keys_ = &fs.keys;
    }

    std::size_t size() const { return rows_.size(); }
    bool is_object(std::size_t r) const { return rows_[r].is_object(); }
    Cell cell(std::size_t r, std::size_t col) const { return json::member(rows_[r], *aliases_[col]); }
    bool cell_null(Cell c) const { return c == nullptr || c->is_null(); }
    bool cell_string(Cell c, std::string_view& out) const {
        if (!c->is_string()) return false;
        out = c->get_ref<const std::string&>();
        return true;
    }
    void cell_key(Cell c, std::string& out) const { out += json::compact(*c); }
    Obj load(Cell c, bool json, bool& stored_null) const {
        if (c == nullptr) return Json();
        if (json && c->is_string()) {
            Json parsed = Json::parse(c->get_ref<const std::string&>(), nullptr, false);
            if (parsed.is_discarded()) return *c;  // text that does not parse stays text
            stored_null = parsed.is_null();
            return parsed;
        }
        return *c;
    }
    void decode_bool(Obj& v) const {
        int b = -1;
        if (v.is_string()) b = bool_of_text(v.get_ref<const std::string&>());
        else if (v.is_number()) b = v.get<double>() == 1 ? 1 : v.get<double>() == 0 ? 0 : -1;
        if (b >= 0) v = b == 1;
    }
    Obj object() const { return Json::object(); }
    Obj array() const { return Json::array(); }
    Obj null() const { return Json(); }
    bool is_null(const Obj& v) const { return v.is_null(); }
    Ref ref(Obj& v) const { return &v; }
    void put(Ref obj, std::size_t key, Obj v) const {
        obj->get_ref<JsonObject&>().insert_or_assign((*keys_)[key], std::move(v));
    }
    void push(Ref arr, Obj v) const { arr->push_back(std::move(v)); }
    int member(Ref obj, std::size_t key, Ref& out) const {
        auto& o = obj->get_ref<JsonObject&>();
        auto it = o.find((*keys_)[key]);
        if (it == o.end()) return 0;
        if (!it->second.is_object()) return 2;
        out = &it->second;
        return 1;
    }
    Ref put_object(Ref obj, std::size_t key) const {
        return &obj->get_ref<JsonObject&>().insert_or_assign((*keys_)[key], Json::object()).first->second;
    }

private:
    const JsonArray& rows_;
    std::vector<const std::string*> aliases_;
    const std::vector<std::string>* keys_;
};

}  // namespace

Json restore_rows_json(const Json& shape_value, const Json& rows) {
    const RowShape shape = RowShape::from_value(shape_value);
    Json out = Json::array();
    if (!rows.is_array()) return out;
    const FoldShape fs(shape);
    JsonIo io(rows.get_ref<const JsonArray&>(), fs);
    RowFold<JsonIo> fold(fs, io);
    fold.run([&](Json doc) { out.push_back(std::move(doc)); });
    return out;
}

}  // namespace kelvara::dialect::row
