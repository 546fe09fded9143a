// Profile names and the text2query refusals.
#include "types/profile.hpp"

#include "error/core_error.hpp"

#include <string>

namespace kelvara::types {

std::optional<Profile> profile_from_str(std::string_view text) {
    // The comparison is exact: "Standard" or " standard" gives nullopt, and the caller decides
    // what that means.
    if (text == "standard") return Profile::Standard;
    if (text == "text2query") return Profile::Text2Query;
    return std::nullopt;
}

// Since there are only two profiles, every value other than Standard names text2query.
std::string_view profile_name(Profile p) { return p == Profile::Standard ? "standard" : "text2query"; }

void forbid_t2q(Profile profile, std::string_view feature) {
    // In standard this does nothing; in text2query the message starts with the kErrText2Query
    // prefix, so callers can tell these refusals from other errors.
    if (profile == Profile::Text2Query)
        throw CoreError(std::string(kErrText2Query) + "text2query 档禁用 [" + std::string(feature) + "]（功能收缩）");
}

void forbid_t2q_shape(Profile profile, std::string_view label, std::string_view detail) {
    // This has the same prefix and condition as forbid_t2q, but adds a label and a free-form
    // detail about the refused shape.
    if (profile == Profile::Text2Query)
        throw CoreError(std::string(kErrText2Query) + "text2query 档功能收缩 [" + std::string(label) + "]：" +
                        std::string(detail));
}

void ensure_route_override_allowed(Profile profile, bool override_given) {
    // An override is refused only when one was given and the profile is text2query; the standard
    // profile accepts it.
    if (override_given && profile == Profile::Text2Query)
        throw CoreError(std::string(kErrText2Query) + "text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
}

}  // namespace kelvara::types
