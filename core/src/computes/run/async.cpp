// Selecting the asynchronous computes for a caller.
//
// The values are added by the host after trimming, so nothing would remove
// one the caller may not read: the filter here must be at least as strict as
// the trimming of computed values.
#include "computes/run/async.hpp"

#include "permission/rules.hpp"

namespace kelvara::computes::run::async_ {

std::vector<cache::ComputeEntry> select_async_fns(const env::PlanEnv& env, const schema::Schema& schema) {
    std::vector<cache::ComputeEntry> entries = cache::ensure_cache(schema).async;
    if (!env.ctx) return entries;
    // The readable computes are the static ones (a compute without a read
    // list included) narrowed by RBAC; the compute's own read list is
    // decided here on top, so an absent list follows the unconfigured policy.
    const env::AccessView& access = env.access(schema);
    const OptNameSet& readable = access.readable_computes();
    std::erase_if(entries, [&](const cache::ComputeEntry& e) {
        const schema::ComputeDef* def = schema.compute(e.name);
        if (!access.admits(def->read)) return true;
        return readable && !readable->contains(e.name);
    });
    return entries;
}

}  // namespace kelvara::computes::run::async_
