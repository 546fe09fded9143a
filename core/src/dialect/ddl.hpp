// Table definitions from registered models: the statements a host runs once
// to lay out the tables every translation in this layer reads and writes.
//
// The layout is the one the translators assume: one column per declared
// scalar field, one JSON column per "object"/"array" field, the present
// marker, and "_id" as the primary key. Column types keep a value's JSON
// type when it is read back (booleans, integers and floats apart); how each
// backend spells them is data in the Dialect table. Every statement is
// "IF NOT EXISTS", so running the list twice changes nothing.
#pragma once

#include "dialect/sql_dialect.hpp"
#include "schema/registry.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::ddl {

// The statements creating the tables of `models` in the given order (every
// registered model, archives included, in registration order when the list
// is empty): CREATE TABLE with the primary key and the unique keys the
// model's indexes declare, then the indexes on the fields relations join on.
// Fails with the registry's message on an unknown model name.
std::vector<std::string> create_tables(const Dialect& d, const schema::Registry& registry,
                                       const std::vector<std::string>& models);

}  // namespace kelvara::dialect::ddl
