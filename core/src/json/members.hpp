// Small member operations on JSON objects shared by the document walks.
#pragma once

#include "json/json.hpp"

#include <string_view>

namespace kelvara::json {

// The member is absent or holds null.
inline bool missing_or_null(const JsonObject& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() || it->second.is_null();
}

// Removes a member and returns the next position (the members after it
// shift down one: positions found before are not reused).
inline JsonObject::iterator erase_member(JsonObject& obj, JsonObject::iterator it) { return obj.erase(it); }

// Removes the member `key` when present.
inline void erase_member(JsonObject& obj, std::string_view key) {
    if (auto it = obj.find(key); it != obj.end()) erase_member(obj, it);
}

}  // namespace kelvara::json
