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
    // The check is on the outer optional only, so a computed value that is itself empty (a nullopt
    // decision or condition) still counts as decided and `make` is not run again. If `make`
    // throws, the slot stays empty and the next call tries again.
    if (!slot) slot.emplace(make());
    return *slot;
}

}  // namespace

bool AccessView::model_readable() const {
    // Without a context, the read list is not evaluated. Only the schema's own read list counts
    // here; RBAC is judged separately by rbac_readable().
    return once(model_readable_, [&] { return !ctx_ || permission::evaluate(settings_.rules, ctx_, schema_.read); });
}

const rbac::ModelDecision* AccessView::decision() const {
    // decision_ nests two optionals. An engaged outer value means "decided", and an empty inner
    // value means RBAC has no decision for this model, which the pointer reports as null. The
    // pointer points into the cache and lives as long as this view.
    const auto& d = once(decision_, [&] { return rbac::decision_for(settings_.rbac_rules(), ctx_, schema_.name); });
    return d ? &*d : nullptr;
}

bool AccessView::rbac_readable() const {
    const rbac::ModelDecision* d = decision();
    // A null decision leaves reading to the static rules alone; otherwise Read must be among the
    // decision's actions.
    return !d || rbac::has_action(d->actions, rbac::Action::Read);
}

void AccessView::ensure_readable() const {
    // The static rules are checked first, so a caller refused by both sees the generic kNoAccess
    // message rather than RBAC's refusal.
    if (!model_readable()) throw CoreError(std::string(kNoAccess));
    if (!rbac_readable()) rbac::deny(schema_.name, rbac::Action::Read);
}

const OptNameSet& AccessView::readable_fields() const {
    return once(readable_fields_, [&] {
        OptNameSet fields = permission::get_readable_fields(settings_.rules, schema_, ctx_);
        const rbac::ModelDecision* d = decision();
        // With no decision, or a decision without a read limit, the static set is the answer and
        // static_fields_ stays empty, which static_readable_fields() relies on.
        if (!d || !d->read_fields) return fields;
        // Only a limit makes the static set differ from the narrowed one.
        static_fields_.emplace(fields);
        // static_fields_ is filled inside this maker before narrowing, so it is set exactly when
        // readable_fields_ holds a narrowed set.
        return rbac::narrow(std::move(fields), d->read_fields);
    });
}

bool AccessView::declared_field_readable(const schema::FieldDef& field, std::string_view name) const {
    // Without a context every field is readable, matching the absent set readable_fields() would
    // build.
    if (!ctx_) return true;
    // Once the set is built it answers directly; an absent set means no restriction and admits
    // every name.
    if (readable_fields_) return !*readable_fields_ || (*readable_fields_)->contains(name);
    // The same decision as the set: the static rules admit the field, then
    // an RBAC limit keeps it when it names it (or it is "_id").
    if (field.read && !permission::evaluate(settings_.rules, ctx_, field.read)) return false;
    const rbac::ModelDecision* d = decision();
    return !d || !d->read_fields || name == "_id" || d->read_fields->contains(name);
}

const OptNameSet& AccessView::static_readable_fields() const {
    // This call must come first: it is what fills static_fields_. When RBAC sets no limit the two
    // sets are the same, so the narrowed one is returned.
    const OptNameSet& narrowed = readable_fields();
    return static_fields_ ? *static_fields_ : narrowed;
}

const OptNameSet& AccessView::readable_relations() const {
    return once(readable_relations_, [&] { return permission::get_readable_relations(settings_.rules, schema_, ctx_); });
}

const OptNameSet& AccessView::readable_computes() const {
    return once(readable_computes_, [&] {
        OptNameSet computes = permission::get_readable_computes(settings_.rules, schema_, ctx_);
        // Unlike readable_fields(), the decision's read_fields is passed to rbac::narrow as it
        // stands, whether or not it holds a limit.
        if (const rbac::ModelDecision* d = decision()) return rbac::narrow(std::move(computes), d->read_fields);
        return computes;
    });
}

const OptNameSet& AccessView::writable_fields() const {
    return once(writable_fields_, [&] {
        OptNameSet writable = permission::get_writable_fields(settings_.rules, schema_, ctx_);
        // Writable fields are narrowed by the decision's write_fields, not its read_fields.
        if (const rbac::ModelDecision* d = decision()) return rbac::narrow(std::move(writable), d->write_fields);
        return writable;
    });
}

bool AccessView::field_readable(std::string_view path) const {
    // Only the first segment of the path is judged, so every nested path under a field shares that
    // field's answer.
    const std::string_view head = permission::path_head(path);
    const OptNameSet& by_rules = static_readable_fields();
    // The static set rejects only a head the schema declares. It is the set before RBAC narrowing
    // because the RBAC limit is applied on the next line.
    if (by_rules && schema_.field(head) && !by_rules->contains(head)) return false;
    const rbac::ModelDecision* d = decision();
    // With an RBAC read limit, the head must be named in it; there is no exception for "_id" here,
    // unlike declared_field_readable().
    return !d || !d->read_fields || d->read_fields->contains(head);
}

bool AccessView::relation_readable(std::string_view name) const {
    const OptNameSet& relations = readable_relations();
    // An absent set means no restriction, so every name passes.
    return !relations || relations->contains(name);
}

const std::optional<Json>& AccessView::owner_condition() const {
    return once(owner_condition_, [&] { return permission::owner_condition(settings_.rules, schema_, ctx_); });
}

const std::optional<Json>& AccessView::read_row_condition() const {
    // Cached like the owner condition, so an absent row condition is also decided only once.
    return once(read_row_condition_,
                [&] { return rbac::row_condition(settings_.rbac_rules(), schema_, ctx_, rbac::Action::Read); });
}

std::optional<Json> AccessView::restrict_read(std::optional<Json> condition) const {
    // The owner condition is merged first and RBAC's row condition second. This order is shared by
    // every read that goes through restrict_read.
    std::optional<Json> merged = permission::with_owner_condition(std::move(condition), owner_condition());
    return rbac::with_row_condition(std::move(merged), read_row_condition());
}

namespace {

// These keys hold lists of subconditions; "$not" holds a single one and is handled separately.
bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

}  // namespace

bool AccessView::condition_path_readable(std::string_view path) const {
    const std::string_view head = permission::path_head(path);
    // Relation keys and paths belong to the relation-filter planner, which
    // judges the related model's fields; ids are what the caller reads by.
    if (head == "_id" || schema_.relation(head)) return true;
    // The full path is passed; field_readable() takes its head itself.
    return field_readable(path);
}

void AccessView::ensure_expression_readable(const Json& expr) const {
    // An expression names fields as "$path" strings ("$$" names variables)
    // and, in "$jsonSchema", as property keys.
    if (expr.is_string()) {
        const std::string_view s = expr.str();
        // A reference must be at least two characters and not start with "$$". For example,
        // "$price.amount" checks "price.amount", while "$$ROOT" and a lone "$" are skipped.
        if (s.size() > 1 && s[0] == '$' && s[1] != '$' && !condition_path_readable(s.substr(1)))
            throw CoreError(std::string(kNoAccess));
    } else if (expr.is_array()) {
        // Array elements are checked one by one, at any depth.
        for (const Json& e : expr) ensure_expression_readable(e);
    } else if (expr.is_object()) {
        for (const auto& [key, v] : expr.get_ref<const JsonObject&>()) {
            // Every non-operator key inside an expression is taken as a field path, and its value
            // is still searched for "$path" strings.
            if (!key.starts_with('$') && !condition_path_readable(key)) throw CoreError(std::string(kNoAccess));
            ensure_expression_readable(v);
        }
    }
}

void AccessView::ensure_condition_readable(const Json& condition) const {
    // Without a context, or for a non-object condition, nothing is checked.
    if (!ctx_ || !condition.is_object()) return;
    for (const auto& [key, v] : condition.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            // A logical group whose value is not an array is skipped rather than refused.
            if (v.is_array())
                for (const Json& e : v) ensure_condition_readable(e);
        } else if (key == "$not") {
            ensure_condition_readable(v);
        } else if (key.starts_with('$')) {
            // Other operator keys at condition level, such as "$expr", hold expressions and are
            // searched for "$path" references.
            ensure_expression_readable(v);
        } else if (!condition_path_readable(key)) {
            throw CoreError(std::string(kNoAccess));
        }
    }
}

void AccessView::ensure_sort_readable(const Json& sort) const {
    if (!ctx_ || !sort.is_object()) return;
    // Only the sort keys are judged; their directions are ignored.
    for (const auto& [key, _] : sort.get_ref<const JsonObject&>())
        if (!condition_path_readable(key)) throw CoreError(std::string(kNoAccess));
}

bool AccessView::admits(const OptRoleList& allow, const Json* doc) const {
    // With a null `doc`, the rule is judged without a document.
    return permission::evaluate(settings_.rules, ctx_, allow, doc);
}

bool AccessView::admits_only_as_creator(const OptRoleList& allow) const {
    return permission::decided_per_document(settings_.rules, ctx_, allow);
}

bool AccessView::writes_denied() const {
    // Without a context no deny-write role can be held.
    return ctx_ && permission::has_any(*ctx_, settings_.rules.deny_write_roles);
}

bool AccessView::model_writable() const {
    // No context admits the write, as for reads.
    return once(model_writable_, [&] { return !ctx_ || permission::can_write_schema(settings_.rules, schema_, ctx_); });
}

// Only the model's own write list is consulted, not any field's.
bool AccessView::writes_only_as_creator() const { return admits_only_as_creator(schema_.write); }

bool AccessView::ownership_enforced() const {
    // No context, an internal context, or an exempt role each mean ownership is not enforced.
    return ctx_ && !ctx_->internal && !permission::has_any(*ctx_, settings_.rules.exempt_roles);
}

bool AccessView::records_creator() const {
    using permission::names_creator;
    // The checks run from the model's lists to each field's, relation's and compute's, and the
    // first rule naming "creator" ends the search. Relations and computes are judged by their read
    // lists only.
    if (names_creator(schema_.read) || names_creator(schema_.write)) return true;
    for (const auto& [_, f] : schema_.fields)
        if (names_creator(f.read) || names_creator(f.write)) return true;
    for (const auto& [_, r] : schema_.relations)
        if (names_creator(r.read)) return true;
    for (const auto& [_, c] : schema_.computes)
        if (names_creator(c.read)) return true;
    // RBAC is consulted only when no static rule names "creator".
    return rbac::confines_to_owner(settings_.rbac_rules(), schema_.name);
}

void AccessView::ensure_insertable() const {
    // The static write rules are checked before RBAC's Insert check, so a caller refused by both
    // gets kNoWrite.
    if (!model_writable()) throw CoreError(std::string(kNoWrite));
    ensure_write_action(rbac::Action::Insert);
}

void AccessView::ensure_write_action(rbac::Action action) const {
    rbac::ensure_write(settings_.rbac_rules(), schema_, ctx_, action);
}

void AccessView::ensure_write_action_on(rbac::Action action, const Json& doc) const {
    rbac::ensure_write_on_doc(settings_.rbac_rules(), schema_, ctx_, action, doc);
}

std::optional<Json> AccessView::write_owner_condition() const {
    // There is no owner condition without a context, without a user, or when the model's write
    // list admits the caller other than only as creator.
    if (!ctx_ || !ctx_->has_user() || !writes_only_as_creator()) return std::nullopt;
    return permission::owned_by(*ctx_);
}

std::optional<Json> AccessView::write_row_condition(rbac::Action action) const {
    // Unlike read_row_condition(), this is not cached: it is computed on every call, for the given
    // action.
    return rbac::row_condition(settings_.rbac_rules(), schema_, ctx_, action);
}

std::vector<std::string> AccessView::write_probe_fields(rbac::Action action) const {
    return rbac::probe_condition_fields(settings_.rbac_rules(), schema_, ctx_, action);
}

bool AccessView::writes_per_document_field(const std::vector<std::string_view>& written) const {
    // Without a context no write is confined per document.
    if (!ctx_) return false;
    for (std::string_view path : written) {
        // Paths are judged by their first segment, and a head the schema does not declare is
        // passed over. The first confined field ends the loop.
        const schema::FieldDef* f = schema_.field(permission::path_head(path));
        if (f && admits_only_as_creator(f->write)) return true;
    }
    return false;
}

bool AccessView::field_writable_on(std::string_view path, const Json& doc) const {
    // Fields the caller may not write at all are trimmed from the write, and
    // those its rule admits outright need no document.
    const schema::FieldDef* f = schema_.field(permission::path_head(path));
    // An undeclared field, or one whose rule does not depend on the document, passes without
    // looking at `doc`.
    if (!f || !admits_only_as_creator(f->write)) return true;
    return admits(f->write, &doc);
}

const AccessView& PlanEnv::access(const schema::Schema& schema) const {
    // Views are matched by schema address, so two distinct Schema objects with the same name get
    // separate views.
    for (const AccessView& view : views_)
        if (&view.schema() == &schema) return view;
    // emplace_back on a list never moves existing views, so references already returned stay
    // valid. The new view is bound to this environment's settings and context.
    return views_.emplace_back(settings, schema, ctx);
}

}  // namespace kelvara::env
