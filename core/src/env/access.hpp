// What one caller may do with one model, decided once per call.
//
// The static role rules and RBAC are consulted here and nowhere else on the
// planning path: an AccessView holds their combined answers for one (model,
// context) pair, and every planner reads it. Each answer is decided when it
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
#include <string_view>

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

private:
    // RBAC's decision for the model; null when RBAC does not decide.
    const rbac::ModelDecision* decision() const;
    // The static readable fields before RBAC narrows them (kept apart only
    // when RBAC limits them).
    const OptNameSet& static_readable_fields() const;

    const Settings& settings_;
    const schema::Schema& schema_;
    const permission::Context* ctx_;

    mutable std::optional<bool> model_readable_;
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
