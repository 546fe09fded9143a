// What one caller may do with one model, decided once per call.
//
// The static role rules and RBAC are consulted here and nowhere else on the
// planning path: an AccessView holds their combined answers for one (model,
// context) pair, and every planner reads it, the read planners and the write
// planners alike (may this caller insert, which rows a write is confined to,
// which fields it may write and on which documents). Each answer is decided when it
// is first asked for and kept for the rest of the call, so a nested query
// that reaches a model at several depths decides nothing twice, and a
// planner that never asks for, say, the writable fields does not pay for
// them. Without a context every set is absent (no restriction), every check
// passes and no row condition applies.
#pragma once

#include "json/json.hpp"
#include "permission/context.hpp"
#include "rbac/decide.hpp"
#include "schema/definition.hpp"
#include "types/names.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::env {

struct Settings;

class AccessView {
public:
    // Never fails; nothing is decided yet.
    AccessView(const Settings& settings, const schema::Schema& schema, const permission::Context* ctx)
        : settings_(settings), schema_(schema), ctx_(ctx) {}
    AccessView(const AccessView&) = delete;
    AccessView& operator=(const AccessView&) = delete;

    const schema::Schema& schema() const { return schema_; }

    // The model's static read list admits the caller.
    bool model_readable() const;
    // RBAC lets the caller read the model.
    bool rbac_readable() const;
    bool readable() const { return model_readable() && rbac_readable(); }
    // Throws "ERR_PERMISSION:无访问权限" when the static rules refuse the
    // model, then the RBAC refusal.
    void ensure_readable() const;

    // The fields, static rules narrowed by RBAC's read fields.
    const OptNameSet& readable_fields() const;
    // The relations, static rules only (RBAC does not limit relations).
    const OptNameSet& readable_relations() const;
    // The computes, static rules narrowed by RBAC's read fields.
    const OptNameSet& readable_computes() const;
    // The fields, static rules narrowed by RBAC's write fields.
    const OptNameSet& writable_fields() const;

    // Whether a context restricts anything (without one every set above is
    // absent).
    bool has_context() const { return ctx_ != nullptr; }
    // Whether readable_fields() holds the declared field `field` named
    // `name`; answered from the rules directly when the set has not been
    // built, so that a planner checking a few names does not build it.
    bool declared_field_readable(const schema::FieldDef& field, std::string_view name) const;

    // The static rules and, when RBAC limits read fields, RBAC admit the
    // path's first segment (a field the model does not declare passes the
    // static rules; RBAC's limit has no exception for "_id").
    bool field_readable(std::string_view path) const;
    // Under a context: the relation is declared and its read list admits the caller.
    bool relation_readable(std::string_view name) const;

    // {"createdBy": uid} when the model's read list restricts the caller
    // to their own documents.
    const std::optional<Json>& owner_condition() const;
    // RBAC's row restriction for reading.
    const std::optional<Json>& read_row_condition() const;
    // `condition` confined to the rows the caller may read: the owner
    // condition, then RBAC's row condition, merged the one way every read
    // (query, count, scalar read) takes them.
    std::optional<Json> restrict_read(std::optional<Json> condition) const;

    // Throws "ERR_PERMISSION:无访问权限" when a condition names a field the
    // caller may not read, at any depth (logical groups, "$not", the paths
    // of "$expr"): a count or a write by such a condition would reveal the
    // field's value as surely as returning it. Relation keys and relation
    // paths are left to the relation-filter planner, which checks the
    // related model's fields.
    void ensure_condition_readable(const Json& condition) const;
    // The same for the keys of a sort.
    void ensure_sort_readable(const Json& sort) const;

    // A rule of this model (its own, a field's, a relation's or a
    // compute's allow-list) admits the caller, on `doc` when given: the
    // "creator" grant then holds only on the caller's own documents.
    bool admits(const OptRoleList& allow, const Json* doc = nullptr) const;
    // The rule admits the caller only through "creator", so that the answer
    // depends on each document.
    bool admits_only_as_creator(const OptRoleList& allow) const;

    // ---- writes

    // The caller holds a deny-write role.
    bool writes_denied() const;
    // The static write rules admit the caller to the model (no document).
    bool model_writable() const;
    // The caller writes the model only through "creator": every write
    // must be confined to their own documents.
    bool writes_only_as_creator() const;
    // The caller is confined by the rules at all (a context that is neither
    // internal nor exempt): such a caller never chooses "createdBy".
    bool ownership_enforced() const;
    // An insert by the caller records them as "createdBy": some rule of the
    // model (its own, a field's, a relation's or a compute's) names
    // "creator", or RBAC confines some grant on it to owners.
    bool records_creator() const;
    // Throws "ERR_PERMISSION:无写入权限" unless the caller may insert
    // documents (static rules, deny-write roles), then RBAC's refusal.
    void ensure_insertable() const;
    // RBAC lets the caller take the write action; throws its refusal.
    void ensure_write_action(rbac::Action action) const;
    // RBAC lets the caller take the write action on a probed document.
    void ensure_write_action_on(rbac::Action action, const Json& doc) const;
    // {"createdBy": uid} when the caller writes only as creator.
    std::optional<Json> write_owner_condition() const;
    // RBAC's row restriction of a write action (update or remove).
    std::optional<Json> write_row_condition(rbac::Action action) const;
    // Field names the RBAC row conditions of the action test (for a probe).
    std::vector<std::string> write_probe_fields(rbac::Action action) const;
    // The fields among `written` (paths, judged by their first segment)
    // whose own write list admits the caller only through "creator": a
    // write of any of them is confined to the caller's documents.
    bool writes_per_document_field(const std::vector<std::string_view>& written) const;
    // The field's per-document write rule (admitting the caller only as
    // creator) holds on a probed document; true for a field without one.
    bool field_writable_on(std::string_view path, const Json& doc) const;

private:
    // RBAC's decision for the model; null when RBAC does not decide.
    const rbac::ModelDecision* decision() const;
    bool condition_path_readable(std::string_view path) const;
    void ensure_expression_readable(const Json& expr) const;
    // The static readable fields before RBAC narrows them (kept apart only
    // when RBAC limits them).
    const OptNameSet& static_readable_fields() const;

    const Settings& settings_;
    const schema::Schema& schema_;
    const permission::Context* ctx_;

    mutable std::optional<bool> model_readable_;
    mutable std::optional<bool> model_writable_;
    mutable std::optional<std::optional<rbac::ModelDecision>> decision_;
    mutable std::optional<OptNameSet> static_fields_;
    mutable std::optional<OptNameSet> readable_fields_;
    mutable std::optional<OptNameSet> readable_relations_;
    mutable std::optional<OptNameSet> readable_computes_;
    mutable std::optional<OptNameSet> writable_fields_;
    mutable std::optional<std::optional<Json>> owner_condition_;
    mutable std::optional<std::optional<Json>> read_row_condition_;
};

}  // namespace kelvara::env
