// The parsed model: Schema with its FieldDef, RelationDef and ComputeDef records.
//
// A host registers a model as a JSON definition; parsing (build_schema) turns
// it into these records, and every other module reads models only through
// them. Parsing is lenient: absent, null or mistyped keys take their defaults;
// only the few checks listed with build_schema reject a definition.
#pragma once

#include "json/json.hpp"
#include "types/names.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

namespace schema {

struct FieldDef {
    std::string type;                  // free text; "" when not given
    bool required = false;
    json::Stored default_value;        // never holds null
    OptRoleList read;
    OptRoleList write;
    json::Stored fields;               // nested field description, unparsed
    std::optional<std::string> strategy;
};

struct RelationDef {
    std::string model;                 // target model name
    std::string rel_type = "many";     // cardinality: "one", "many", ...
    std::string local_field = "_id";
    std::string foreign_field;         // defaults to the relation's name
    OptRoleList read;
};

// The accumulator of an aggregate computed field.
enum class AggOp { Count, Sum, Avg, Min, Max };

// "$count", "$sum", "$avg", "$min" or "$max".
std::string_view agg_op_name(AggOp op);

// An aggregate over a relation, checked when the model is registered:
// {"$count": "lessons"} or {"$sum": "lessons.duration"}.
struct AggDef {
    AggOp op = AggOp::Count;
    std::string relation;              // a declared relation of the model
    std::string field;                 // one field of the related model; "" for $count
};

struct ComputeDef {
    std::string type = "any";
    bool fn = false;                   // value from a host callback
    bool async_fn = false;             // value computed by the host itself
    std::optional<std::string> fn_ref;
    std::vector<std::string> depends;
    std::optional<AggDef> agg;
    OptRoleList read;
};

using FieldMap = std::map<std::string, FieldDef, std::less<>>;
using RelationMap = std::map<std::string, RelationDef, std::less<>>;

struct Schema {
    std::string name;
    std::string collection;
    std::string id_prefix;
    FieldMap fields;
    RelationMap relations;
    std::vector<std::pair<std::string, ComputeDef>> computes;  // ascending name order
    OptRoleList read;
    OptRoleList write;
    std::vector<json::Stored> indexes;
    std::optional<std::string> datasource;
    std::optional<std::string> namespace_;  // never an empty string
    bool timestamps = true;
    // Where a table this model reads was not made by Kelvara: the column
    // holding the document id ("idColumn"), and whether the table has the
    // present marker ("presentMarker"; without one, a non-null column is a
    // present field and NULL an absent one).
    std::string id_column = "_id";
    bool present_marker = true;

    bool id_is_autoincrement() const;
    // The column that stores `field`: the id column for "_id", else the
    // field's own name.
    std::string_view column_of(std::string_view field) const { return field == "_id" ? std::string_view(id_column) : field; }
    const FieldDef* field(std::string_view name) const;
    const RelationDef* relation(std::string_view name) const;
    const ComputeDef* compute(std::string_view name) const;
    // The key names of each index that counts as unique (options.unique
    // truthy, keys a non-empty object), in index order: what identifies a
    // document besides its id, for upserts and for the tables made.
    std::vector<std::vector<std::string_view>> unique_index_keys() const;
    // The single keys of the indexes the model declares that are not
    // unique (a unique one of one key is also a plain index).
    std::vector<std::string_view> single_key_indexes() const;
    // Whether a lookup by `field` alone can seek the table: the field is the
    // id, its key, or the one key of a declared index. Joins that page each
    // parent's rows read them per parent only then; without an index that
    // would scan the table once per parent.
    bool indexes_field(std::string_view field) const;
    // The data source name, "default" when none is declared.
    std::string_view source() const;
};

namespace definition {

// The "fields" part of a definition: field name -> FieldDef. Not an object
// gives an empty map. Fails on a spec that is neither string nor object, and
// on an unknown "strategy".
FieldMap normalize_fields(const Json& fields);

}  // namespace definition

namespace registry {

// Parses a definition whose name and collection the registry has settled.
// Throws CoreError with the first problem in key-processing order.
Schema build_schema(const Json& defn, std::string name, std::string collection);

}  // namespace registry
}  // namespace schema
}  // namespace kelvara
