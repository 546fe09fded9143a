// The present marker: a text column of every table that lists the names of
// the fields a document holds, so that a stored null is told from a field
// the document lacks. It is written here and nowhere else: its column name,
// its encoding (",a,b," over the document's keys, ",," for none), the SQL
// test that it lists a name, and how a fetched row's marker text is read.
#pragma once

#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <string_view>

namespace kelvara::dialect::present_marker {

// The marker column's name (and the alias a read selects it under).
inline constexpr std::string_view kColumn = "__present";

// Throws when a field name holds ",", which the marker cannot list.
void refuse_comma(std::string_view field);

// The marker of a document: ",k1,k2," over its keys that are "_id" or
// declared fields, ",," when there are none.
std::string encode(const schema::Schema& schema, const Json& doc);

// Whether the marker of the row under `alias` lists `field`:
// "COALESCE(t.__present, ',') LIKE '%,name,%'", with an ESCAPE clause only
// when the name holds a LIKE wildcard or the escape character.
std::string test(const Dialect& d, std::string_view alias, std::string_view field);

// Where a read takes a model's rows from: `table` itself, or for a table
// Kelvara did not make (its id in another column, or no marker) a derived
// table that shows it as one of Kelvara's: the id column as "_id", the
// declared fields, and a marker listing "_id" and the fields whose column
// holds a value (a NULL column is an absent field). Every read translation
// (finds, joins, relation filters, counts, groups) goes through it, so no
// translator has to know such tables.
std::string read_source(const Dialect& d, const schema::Schema& schema, const std::string& table);

// Whether a fetched marker text lists `field`.
inline bool lists(std::string_view marker, std::string_view field) {
    for (std::size_t pos = marker.find(field); pos != std::string_view::npos; pos = marker.find(field, pos + 1))
        if (pos > 0 && marker[pos - 1] == ',' && pos + field.size() < marker.size() && marker[pos + field.size()] == ',')
            return true;
    return false;
}

}  // namespace kelvara::dialect::present_marker
