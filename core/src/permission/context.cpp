/*
 * Builds permission contexts from JSON values and answers role questions over them.
 * context_from_value reads userId, roles, role and internal, then finish fixes the effective role
 * list: roles when non-empty, otherwise the single role, or an empty string when no role is set.
 * Both effective() and has_any read that list, so finish must follow any change to roles or role.
 */
#include "permission/context.hpp"

#include "types/truthy.hpp"

#include <algorithm>

namespace kelvara::permission {

void Context::finish() {
    effective_.clear();
    if (roles && !roles->empty()) effective_ = *roles;
    else effective_.push_back(role.value_or(std::string()));
}

std::optional<Context> context_from_value(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Context ctx;
    if (const auto uid = json::string_member(value, "userId")) ctx.user_id = *uid;
    // Non-string entries are skipped; an array with no strings leaves roles empty, so finish falls
    // back to role.
    if (const Json* roles = json::member(value, "roles"); roles && roles->is_array()) {
        ctx.roles.emplace();
        for (const Json& r : *roles)
            if (r.is_string()) ctx.roles->push_back(r.get<std::string>());
    }
    if (const auto role = json::string_member(value, "role")) ctx.role = *role;
    const Json* internal = json::member(value, "internal");
    ctx.internal = internal && types::is_truthy(*internal);
    ctx.finish();
    return ctx;
}

Context internal_context() {
    Context ctx;
    ctx.internal = true;
    ctx.finish();
    return ctx;
}

// Copies the view into an owned vector that the caller can keep.
std::vector<std::string> effective(const Context& ctx) {
    auto e = ctx.effective();
    return {e.begin(), e.end()};
}

// Matches whenever any effective role appears in `roles`.
bool has_any(const Context& ctx, std::span<const std::string> roles) {
    for (const std::string& r : ctx.effective())
        if (std::find(roles.begin(), roles.end(), r) != roles.end()) return true;
    return false;
}

}  // namespace kelvara::permission
