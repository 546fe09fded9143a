// What one caller may do with one model, decided once per call.
//
// The static role rules and RBAC are consulted here and nowhere else on the
// planning path: an AccessView holds their combined answers for one (model,
// context) pair, and every planner reads it. Without a context every set is
// absent (no restriction), every check passes and no row condition applies.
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

struct AccessView {
    bool model_readable = true;             // the model's static read list admits the caller
    bool rbac_readable = true;              // RBAC lets the caller read the model
    OptNameSet static_readable_fields;      // static rules only
    OptNameSet rbac_read_fields;            // RBAC's field limit for reading, absent when none
    OptNameSet readable_fields;             // static rules narrowed by RBAC
    OptNameSet readable_relations;          // static rules (RBAC does not limit relations)
    OptNameSet readable_computes;           // static rules narrowed by RBAC's read fields
    OptNameSet writable_fields;             // static rules narrowed by RBAC
    std::optional<Json> owner_condition;    // {"createdBy": uid} of an owner-only read list
    std::optional<Json> read_row_condition; // RBAC's row restriction for reading

    // The static rules and, when RBAC limits read fields, RBAC admit the
    // path's first segment (a field the model does not declare passes the
    // static rules; RBAC's limit has no exception for "_id").
    bool field_readable(const schema::Schema& schema, std::string_view path) const;
    // Under a context: the relation is declared and its read list admits the caller.
    bool relation_readable(std::string_view name) const;
    // The model may be read, statically and by RBAC.
    bool readable() const { return model_readable && rbac_readable; }
    // Throws "ERR_PERMISSION:无访问权限" when the static rules refuse the
    // model, then the RBAC refusal.
    void ensure_readable(const schema::Schema& schema) const;
};

// Decides the view; never fails.
AccessView decide_access(const Settings& settings, const schema::Schema& schema, const permission::Context* ctx);

}  // namespace kelvara::env
