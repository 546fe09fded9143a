// The query profile and the refusals of its restricted form, text2query.
//
// The profile is a switch of the Registry; the refusals live this low so that
// every layer that restricts something (shape validation, the builders, the
// planners) raises the same messages without reaching into the others.
#pragma once

#include <optional>
#include <string_view>

namespace kelvara::types {

enum class Profile { Standard, Text2Query };

// "standard" or "text2query", case-sensitive; nullopt otherwise.
std::optional<Profile> profile_from_str(std::string_view text);
std::string_view profile_name(Profile p);

// Throws "ERR_TEXT2QUERY:text2query 档禁用 [{feature}]（功能收缩）" in text2query.
void forbid_t2q(Profile profile, std::string_view feature);

// Throws "ERR_TEXT2QUERY:text2query 档功能收缩 [{label}]：{detail}" in text2query.
void forbid_t2q_shape(Profile profile, std::string_view label, std::string_view detail);

// Throws the route-override refusal in text2query when an override was given.
void ensure_route_override_allowed(Profile profile, bool override_given);

}  // namespace kelvara::types
