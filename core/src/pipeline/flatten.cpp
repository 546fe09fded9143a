// Flattening of object-field selections.
#include "pipeline/flatten.hpp"

#include "types/truthy.hpp"

#include <algorithm>

namespace kelvara::pipeline {

namespace {

// Only an object-typed field with a truthy sub-field declaration counts; any other name, including
// an object field with no declared sub-fields, stays a relation selection.
bool is_flattened_object(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    return f && f->type == "object" && f->fields && types::is_truthy(*f->fields);
}

}  // namespace

void flatten_object_fields(std::vector<std::string>& fields, std::vector<ast::RelSel>& relations,
                           const schema::Schema& schema) {
    // With no relation selections, or a schema declaring no fields, nothing can be an object
    // field, so both passes are skipped.
    if (relations.empty() || schema.fields.empty()) return;
    bool any = false;
    for (const ast::RelSel& sel : relations) {
        if (!is_flattened_object(schema, sel.name)) continue;
        any = true;
        // "address { city zip }" appends "address.city" and "address.zip" after the fields already
        // selected.
        for (const std::string& sub : sel.ast.fields) fields.push_back(sel.name + "." + sub);
    }
    // The erase pass runs only when at least one selection matched.
    if (any)
        std::erase_if(relations, [&](const ast::RelSel& sel) { return is_flattened_object(schema, sel.name); });
}

}  // namespace kelvara::pipeline
