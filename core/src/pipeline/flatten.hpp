// Object-field selections written as relations: "address { city }" selects
// sub-fields of the object field "address", not a relation. Planning,
// projection and post-processing all see the selection flattened into dotted
// root fields ("address.city").
#pragma once

#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

#include <string>
#include <vector>

namespace kelvara::pipeline {

// Moves the selections of object fields with declared sub-fields out of
// `relations` into `fields` as dotted paths; everything else is untouched.
void flatten_object_fields(std::vector<std::string>& fields, std::vector<ast::RelSel>& relations,
                           const schema::Schema& schema);

}  // namespace kelvara::pipeline
