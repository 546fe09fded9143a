// The write-permission decision and its creator probe.
//
// Every answer about who may write what comes from the model's access view;
// this file turns those answers into what a write plan needs: a refusal, a
// probe, or the restrictions the write's filter must take on. The order of
// the checks matters: deny-write roles and RBAC's action refusal come before
// any probe, so a caller who may not write at all is refused on the first
// call rather than asked for a document. A caller who writes only through
// "creator" (at the model or for a field the write touches) is never allowed
// on the model-level answer alone, which "creator" gives to every signed-in
// user: the probe judges the document, and the write is confined to the
// caller's own documents.
#include "command/write/write_perm.hpp"

#include "command/cmd.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "permission/rules.hpp"
#include "rbac/decide.hpp"
#include "types/truthy.hpp"

namespace kelvara::command::write {

namespace {

Json probe_command(const schema::Schema& schema, const Json& condition, const std::vector<std::string>& fields) {
    Json projection = Json::object();
    JsonObject& p = projection.get_ref<JsonObject&>();
    p.insert_or_assign(std::string(format::kId), 1);
    p.insert_or_assign(std::string(format::kCreatedBy), 1);
    for (const std::string& f : fields) p.insert_or_assign(f, 1);
    return cmd::cmd_find_one(schema, condition, std::move(projection));
}

// Every field of `written` whose own rule admits the caller on `doc`.
bool fields_writable_on(const env::AccessView& access, const std::vector<std::string_view>& written, const Json& doc) {
    for (std::string_view path : written)
        if (!access.field_writable_on(path, doc)) return false;
    return true;
}

}  // namespace

ProbeState probe_state(std::optional<bool> probe_found, const std::optional<Json>& probe_doc) {
    if (!probe_found) return ProbeState::None;
    if (!*probe_found || !probe_doc || probe_doc->is_null()) return ProbeState::NotFound;
    return ProbeState::Found;
}

Json WriteDecision::restrict(Json filter) const {
    if (owner) filter = *permission::with_owner_condition(std::optional<Json>(std::move(filter)), owner);
    if (row) filter = *rbac::with_row_condition(std::optional<Json>(std::move(filter)), row);
    return filter;
}

bool has_creator_permission(const schema::Schema& schema) {
    return permission::names_creator(schema.read) || permission::names_creator(schema.write);
}

WriteDecision confine(const env::PlanEnv& env, const schema::Schema& schema, rbac::Action action,
                      const std::vector<std::string_view>& written) {
    WriteDecision d;
    if (!env.ctx) return d;
    const env::AccessView& access = env.access(schema);
    d.owner = access.write_owner_condition();
    if (!d.owner && access.writes_per_document_field(written)) d.owner = permission::owned_by(*env.ctx);
    d.row = access.write_row_condition(action);
    return d;
}

WriteDecision check_write_perm(const env::PlanEnv& env, const schema::Schema& schema, const Json& condition,
                               std::string_view denial, ProbeState probe, const std::optional<Json>& probe_doc,
                               rbac::Action action, const std::vector<std::string_view>& written) {
    if (!env.ctx) return {};
    const env::AccessView& access = env.access(schema);
    if (access.writes_denied()) throw CoreError(std::string(denial));
    access.ensure_write_action(action);
    WriteDecision d = confine(env, schema, action, written);
    const bool per_document = d.owner.has_value();
    const bool targeted = types::is_truthy(condition);
    auto needs_probe = [&] {
        d.needs_probe = probe_command(schema, condition, access.write_probe_fields(action));
        return d;
    };

    if (!access.writes_only_as_creator() && access.model_writable()) {
        if ((!d.row && !per_document) || !targeted) return d;
        switch (probe) {
            case ProbeState::None: return needs_probe();
            case ProbeState::NotFound: throw CoreError(std::string(denial));
            case ProbeState::Found:
                if (!fields_writable_on(access, written, *probe_doc)) throw CoreError(std::string(denial));
                if (d.row) access.ensure_write_action_on(action, *probe_doc);
                return d;
        }
    }

    if (permission::names_creator(schema.write) && targeted) {
        switch (probe) {
            case ProbeState::None: return needs_probe();
            case ProbeState::NotFound: throw CoreError(std::string(denial));
            case ProbeState::Found:
                if (!access.admits(schema.write, &*probe_doc) ||
                    !fields_writable_on(access, written, *probe_doc))
                    throw CoreError(std::string(denial));
                if (d.row) access.ensure_write_action_on(action, *probe_doc);
                return d;
        }
    }
    throw CoreError(std::string(denial));
}

}  // namespace kelvara::command::write
