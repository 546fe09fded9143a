// The meta-policy gate and the context requirement.
#include "env/settings.hpp"

#include "error/core_error.hpp"

namespace kelvara::env {

bool can_register(const Settings& settings, const permission::Context* ctx) {
    // An open meta policy admits every caller, including one without a context.
    if (!settings.meta.closed) return true;
    // A closed policy needs a context that is internal or holds one of the listed roles.
    return ctx && (ctx->internal || permission::has_any(*ctx, settings.meta.roles));
}

void check_context_requirement(const Settings& settings, const permission::Context* ctx) {
    if (ctx) return;
    // require_context is checked before the profile, so when both apply the no-context message is
    // the one thrown.
    if (settings.require_context) throw CoreError(std::string(kNoContextMessage));
    if (settings.text2query()) throw CoreError(std::string(kErrText2Query) + "text2query 档必须携带用户上下文");
}

}  // namespace kelvara::env
