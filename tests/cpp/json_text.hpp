// JSON test data written as text, built through the core's text reader.
#pragma once

#include "json/json.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::test_data {

// Builds a value from the text reader's events.
struct Builder {
    // The stack starts with a root array, so put always has a container to write into; keys runs
    // beside the stack with one pending member name per level.
    std::vector<Json> stack{Json::array()};
    std::vector<std::string> keys{""};
    void put(Json v) {
        Json& top = stack.back();
        // Arrays append; objects set the pending key, so a repeated key keeps its last value.
        if (top.is_array()) top.push_back(std::move(v));
        else top.get_ref<JsonObject&>().insert_or_assign(keys.back(), std::move(v));
    }
    void open(Json v) {
        // Each opened container gets its own empty key slot, so a nested object does not disturb
        // its parent's pending key.
        stack.push_back(std::move(v));
        keys.emplace_back();
    }
    void close() {
        // The finished container is popped with its key slot before being put, so it lands in its
        // parent under the parent's pending key.
        Json v = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        put(std::move(v));
    }
    void null() { put(Json()); }
    void boolean(bool b) { put(Json(b)); }
    void signed_integer(std::int64_t v) { put(Json(v)); }
    void unsigned_integer(std::uint64_t v) { put(Json(v)); }
    void number(double v) { put(Json(v)); }
    void string(std::string_view s) { put(Json(s)); }
    void begin_object() { open(Json::object()); }
    void begin_array() { open(Json::array()); }
    // This only records the name; the next put or close uses it.
    void key(std::string_view k) { keys.back().assign(k); }
    void end_object() { close(); }
    void end_array() { close(); }
};

inline Json parse_text(std::string_view text) {
    Builder b;
    if (!json::read_text(text, b)) ADD_FAILURE() << "test data is not JSON: " << text;
    // The parsed value is the single element of the root array.
    return std::move(b.stack.front().get_ref<JsonArray&>().front());
}

}  // namespace kelvara::test_data
