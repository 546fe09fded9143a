// Deciding the parts of an AccessView, each on first use.
//
// RBAC's decision for the model is made once and narrows every field set;
// the row condition walks the grants on its own, as rbac::row_condition
// keeps the policy's order of grants.
#include "env/access.hpp"

#include "env/plan_env.hpp"
#include "env/settings.hpp"
#include "error/core_error.hpp"
#include "permission/rules.hpp"

namespace kelvara::env {

namespace {

// The value in `slot`, computed by `make` the first time.
template <class T, class F>
const T& once(std::optional<T>& slot, F make) {
    if (!slot) slot.emplace(make());
    return *slot;
}

}  // namespace

bool AccessView::model_readable() const {
    return once(model_readable_, [&] { return !ctx_ || permission::evaluate(settings_.rules, ctx_, schema_.read); });
}

const rbac::ModelDecision* AccessView::decision() const {
    const auto& d = once(decision_, [&] { return rbac::decision_for(settings_.rbac_rules(), ctx_, schema_.name); });
    return d ? &*d : nullptr;
}

bool AccessView::rbac_readable() const {
    const rbac::ModelDecision* d = decision();
    return !d || rbac::has_action(d->actions, rbac::Action::Read);
}

void AccessView::ensure_readable() const {
    if (!model_readable()) throw CoreError(std::string(kNoAccess));
    if (!rbac_readable()) rbac::deny(schema_.name, rbac::Action::Read);
}

const OptNameSet& AccessView::readable_fields() const {
    return once(readable_fields_, [&] {
        OptNameSet fields = permission::get_readable_fields(settings_.rules, schema_, ctx_);
        const rbac::ModelDecision* d = decision();
        if (!d || !d->read_fields) return fields;
        // Only a limit makes the static set differ from the narrowed one.
        static_fields_.emplace(fields);
        return rbac::narrow(std::move(fields), d->read_fields);
    });
}

bool AccessView::declared_field_readable(const schema::FieldDef& field, std::string_view name) const {
    if (!ctx_) return true;
    if (readable_fields_) return !*readable_fields_ || (*readable_fields_)->contains(name);
    // The same decision as the set: the static rules admit the field, then
    // an RBAC limit keeps it when it names it (or it is "_id").
    if (field.read && !permission::evaluate(settings_.rules, ctx_, field.read)) return false;
    const rbac::ModelDecision* d = decision();
    return !d || !d->read_fields || name == "_id" || d->read_fields->contains(name);
}

const OptNameSet& AccessView::static_readable_fields() const {
    const OptNameSet& narrowed = readable_fields();
    return static_fields_ ? *static_fields_ : narrowed;
}

const OptNameSet& AccessView::readable_relations() const {
    return once(readable_relations_, [&] { return permission::get_readable_relations(settings_.rules, schema_, ctx_); });
}

const OptNameSet& AccessView::readable_computes() const {
    return once(readable_computes_, [&] {
        OptNameSet computes = permission::get_readable_computes(settings_.rules, schema_, ctx_);
        if (const rbac::ModelDecision* d = decision()) return rbac::narrow(std::move(computes), d->read_fields);
        return computes;
    });
}

const OptNameSet& AccessView::writable_fields() const {
    return once(writable_fields_, [&] {
        OptNameSet writable = permission::get_writable_fields(settings_.rules, schema_, ctx_);
        if (const rbac::ModelDecision* d = decision()) return rbac::narrow(std::move(writable), d->write_fields);
        return writable;
    });
}

bool AccessView::field_readable(std::string_view path) const {
    const std::string_view head = permission::path_head(path);
    const OptNameSet& by_rules = static_readable_fields();
    if (by_rules && schema_.field(head) && !by_rules->contains(head)) return false;
    const rbac::ModelDecision* d = decision();
    return !d || !d->read_fields || d->read_fields->contains(head);
}

bool AccessView::relation_readable(std::string_view name) const {
    const OptNameSet& relations = readable_relations();
    return !relations || relations->contains(name);
}

const std::optional<Json>& AccessView::owner_condition() const {
    return once(owner_condition_, [&] { return permission::owner_condition(settings_.rules, schema_, ctx_); });
}

const std::optional<Json>& AccessView::read_row_condition() const {
    return once(read_row_condition_,
                [&] { return rbac::row_condition(settings_.rbac_rules(), schema_, ctx_, rbac::Action::Read); });
}

const AccessView& PlanEnv::access(const schema::Schema& schema) const {
    for (const AccessView& view : views_)
        if (&view.schema() == &schema) return view;
    return views_.emplace_back(settings, schema, ctx);
}

}  // namespace kelvara::env
