// The dialect pieces no host method reaches yet: ORDER BY items that place
// nulls as the document database does, the template filler, and the text
// doors for names that later translators (ORDER BY, GROUP BY) will use.
#include "dialect/present.hpp"
#include "dialect/sql_dialect.hpp"
#include "error/core_error.hpp"

#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::dialect;

TEST(OrderItem, NullsFirstAscendingAndLastDescendingOnEveryBackend) {
    // MySQL and SQLite already sort nulls that way; PostgreSQL is told to.
    EXPECT_EQ(order_item(dialect_of(Backend::MySql), "t.`a`", false), "t.`a` ASC");
    EXPECT_EQ(order_item(dialect_of(Backend::MySql), "t.`a`", true), "t.`a` DESC");
    EXPECT_EQ(order_item(dialect_of(Backend::Sqlite), "t.\"a\"", false), "t.\"a\" ASC");
    EXPECT_EQ(order_item(dialect_of(Backend::Postgres), "t.\"a\"", false), "t.\"a\" ASC NULLS FIRST");
    EXPECT_EQ(order_item(dialect_of(Backend::Postgres), "t.\"a\"", true), "t.\"a\" DESC NULLS LAST");
}

TEST(Fill, ReplacesOnlyNamedHoles) {
    EXPECT_EQ(fill("{c} {op} {p} {x}", {{"c", "t.a"}, {"op", "="}, {"p", "{c}"}}), "t.a = {c} {x}");
    EXPECT_EQ(fill("'{city}' {c", {{"c", "t"}}), "'{city}' {c");
}

TEST(TextDoors, EscapeWhatEachBackendNeeds) {
    const Dialect& my = dialect_of(Backend::MySql);
    const Dialect& pg = dialect_of(Backend::Postgres);
    const Dialect& lite = dialect_of(Backend::Sqlite);
    EXPECT_EQ(quote_ident(my, "a`b\"c"), "`a``b\"c`");
    EXPECT_EQ(quote_ident(pg, "a`b\"c"), "\"a`b\"\"c\"");
    EXPECT_EQ(string_literal(my, "it's a\\b"), "'it''s a\\\\b'");
    EXPECT_EQ(string_literal(pg, "it's a\\b"), "'it''s a\\b'");
    EXPECT_EQ(json_path_literal(my, {"address", "city"}), "'$.address.city'");
    EXPECT_EQ(json_path_literal(pg, {"address", "city"}), "'{address,city}'");
    EXPECT_EQ(json_path_literal(my, {"a b", "x\"y", "2nd"}), "'$.\"a b\".\"x\\\\\"y\".\"2nd\"'");
    EXPECT_EQ(json_path_literal(pg, {"a,b", "NULL", "", "q\"'"}), "'{\"a,b\",\"NULL\",\"\",\"q\\\"''\"}'");
    EXPECT_EQ(json_path_literal(lite, {"it's"}), "'$.\"it''s\"'");
    EXPECT_THROW(json_path_literal(lite, {"a\"b"}), CoreError);
    EXPECT_THROW(quote_ident(pg, std::string("a\0b", 3)), CoreError);
}

TEST(PresentTest, EscapesWildcardsOnlyWhenTheNameHasThem) {
    const Dialect& my = dialect_of(Backend::MySql);
    const Dialect& lite = dialect_of(Backend::Sqlite);
    EXPECT_EQ(present_marker::test(my, "t", "nick"), "COALESCE(t.__present, ',') LIKE '%,nick,%'");
    EXPECT_EQ(present_marker::test(my, "t", "a_b%!"), "COALESCE(t.__present, ',') LIKE '%,a!_b!%!!,%' ESCAPE '!'");
    // A backslash is an escape character of LIKE on MySQL, not on SQLite.
    EXPECT_EQ(present_marker::test(my, "t", "a\\b"), "COALESCE(t.__present, ',') LIKE '%,a\\\\b,%' ESCAPE '!'");
    EXPECT_EQ(present_marker::test(lite, "t", "a\\b"), "COALESCE(t.__present, ',') LIKE '%,a\\b,%'");
    EXPECT_THROW(present_marker::test(lite, "t", "a,b"), CoreError);
}
