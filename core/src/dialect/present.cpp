// The present marker: encoding and SQL test.
#include "dialect/present.hpp"

#include "error/core_error.hpp"
#include "format/command.hpp"

namespace kelvara::dialect::present_marker {

namespace {

// The escape character of a LIKE pattern that needs one.
constexpr char kLikeEscape = '!';

}  // namespace

void refuse_comma(std::string_view field) {
    // The marker separates names with ",": a name holding one would read as two.
    if (field.find(',') != std::string_view::npos)
        throw CoreError("字段名 \"" + std::string(field) + "\" 含逗号，存在标记列 __present 无法表示其存在性（拒绝翻译）");
}

// Iterates the document's keys in the object's own order. For example, {"_id":1,"a":null,"x":2}
// with only "a" declared gives ",_id,a,": a stored null still counts as present, and an undeclared
// key is skipped.
std::string encode(const schema::Schema& schema, const Json& doc) {
    std::string out = ",";
    if (doc.is_object())
        for (const auto& [key, value] : doc.get_ref<const JsonObject&>())
            if (key == format::kId || schema.field(key)) {
                refuse_comma(key);
                out += key;
                out += ',';
            }
    // out is still "," when no key qualified, or when doc is not an object; that case yields ",,".
    return out.size() == 1 ? std::string(",,") : out;
}

std::string test(const Dialect& d, std::string_view alias, std::string_view field) {
    refuse_comma(field);
    // An escape is added only for a wildcard, the '!' itself, or a backslash where the dialect's
    // LIKE escapes with it by default. With ESCAPE '!' that backslash stays literal.
    bool needs_escape = false;
    for (char ch : field)
        if (ch == '%' || ch == '_' || ch == kLikeEscape || (ch == '\\' && d.like_has_default_escape))
            needs_escape = true;
    // For example, "a_b" gives "%,a!_b,%" with ESCAPE '!'.
    std::string pattern = "%,";
    for (char ch : field) {
        if (needs_escape && (ch == '%' || ch == '_' || ch == kLikeEscape)) pattern += kLikeEscape;
        pattern += ch;
    }
    pattern += ",%";
    // COALESCE turns a NULL marker into ",", which lists no name, so the test is false rather than
    // NULL.
    std::string out = "COALESCE(";
    out += alias;
    out += '.';
    out += kColumn;
    out += ", ',') LIKE ";
    out += string_literal(d, pattern);
    if (needs_escape) out += " ESCAPE '!'";
    return out;
}

std::string read_source(const Dialect& d, const schema::Schema& schema, const std::string& table) {
    const bool own_id = schema.id_column == format::kId;
    // Only a table keyed by "_id" that carries its own marker is read as is.
    if (own_id && schema.present_marker) return table;
    std::string cols = quote_ident(d, schema.id_column) + " AS " + quote_ident(d, format::kId);
    // The built marker starts with "_id". With fields a and b, where b's column is NULL, it
    // evaluates to ",_id,a,".
    std::string marker = string_literal(d, ",_id,");
    for (const auto& [name, _] : schema.fields) {
        if (name == format::kId) continue;
        refuse_comma(name);
        const std::string col = quote_ident(d, name);
        cols += ", " + col;
        if (!schema.present_marker)
            marker = fill(d.concat, {{"a", marker}, {"b", "CASE WHEN " + col + " IS NULL THEN '' ELSE " +
                                                           string_literal(d, name + ",") + " END"}});
    }
    cols += ", " + (schema.present_marker ? std::string(kColumn) : marker) + " AS " + std::string(kColumn);
    return "(SELECT " + cols + " FROM " + table + ")";
}

}  // namespace kelvara::dialect::present_marker
