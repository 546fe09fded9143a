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

// Removes a member and returns the next position; the value goes through
// dispose, which releases a converted value more cheaply than its destructor.
inline JsonObject::iterator erase_member(JsonObject& obj, JsonObject::iterator it) {
    dispose(it->second);
    return obj.erase(it);
}

// Removes the member `key` when present.
inline void erase_member(JsonObject& obj, std::string_view key) {
    if (auto it = obj.find(key); it != obj.end()) erase_member(obj, it);
}

}  // namespace kelvara::json
