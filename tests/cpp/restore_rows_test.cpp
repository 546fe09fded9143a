// restore_rows through the core API, over JSON values: the instance of the
// fold that the Python binding does not use (it folds Python objects).
#include "api/dialect.hpp"
#include "json_text.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kelvara;

using test_data::parse_text;

TEST(RestoreRowsJson, FoldsJoinedRowsAndReadsJsonText) {
    const Json shape = parse_text(R"({"present": "__present", "columns": [
        {"alias": "_id", "path": ["_id"]},
        {"alias": "nick", "path": ["nick"]},
        {"alias": "meta", "path": ["meta"], "json": true},
        {"alias": "on", "path": ["on"], "bool": true},
        {"alias": "city", "path": ["address", "city"], "json": true},
        {"alias": "c_id", "path": ["c", "_id"], "isArray": true},
        {"alias": "c_x", "path": ["c", "x"], "isArray": true}]})");
    const Json rows = parse_text(R"([
        {"_id": 1, "nick": null, "meta": "{\"b\":1,\"a\":[true,null]}", "on": "1", "city": null,
         "c_id": 7, "c_x": "u", "__present": ",_id,nick,"},
        {"_id": 1, "c_id": 8, "c_x": "v"},
        {"_id": 2, "nick": null, "meta": "{bad", "on": 0, "city": "null", "c_id": null, "c_x": null,
         "__present": ",_id,address,"}])");
    const Json expected = parse_text(R"([
        {"_id": 1, "nick": null, "meta": {"a": [true, null], "b": 1}, "on": true,
         "c": [{"_id": 7, "x": "u"}, {"_id": 8, "x": "v"}]},
        {"_id": 2, "meta": "{bad", "on": false, "address": {"city": null}, "c": []}])");
    EXPECT_EQ(api::restore_rows(shape, rows), expected);
}

TEST(RestoreRowsJson, StrictJsonOnly) {
    const Json shape = parse_text(R"({"columns": [{"alias": "j", "path": ["j"], "json": true, "always": true}]})");
    for (const char* text : {"[1,]", "NaN", "{'a':1}", "\"\\ud800\"", "[1e400]", "01"}) {
        Json rows = Json::array();
        rows.push_back(Json::object());
        rows[0]["j"] = text;
        EXPECT_EQ(api::restore_rows(shape, rows)[0]["j"], Json(text)) << text;
    }
    Json rows = Json::array();
    rows.push_back(Json::object());
    rows[0]["j"] = std::string(600, '[') + std::string(600, ']');
    EXPECT_TRUE(api::restore_rows(shape, rows)[0]["j"].is_string());
    rows[0]["j"] = R"({"k":1,"k":2,"\u00e9":-9223372036854775808,"u":18446744073709551615})";
    EXPECT_EQ(api::restore_rows(shape, rows)[0]["j"],
              parse_text(R"({"k":2,"é":-9223372036854775808,"u":18446744073709551615})"));
}

// Rows of many parents interleaved fold as if each parent's rows came
// together, in the order of the parents' first rows: documents built at the
// end of a first run are built again, and later ones wait for the end.
TEST(RestoreRowsJson, InterleavedParentsFoldAsIfTheirRowsCameTogether) {
    const Json shape = parse_text(R"({"columns": [
        {"alias": "_id", "path": ["_id"]},
        {"alias": "n", "path": ["n"]},
        {"alias": "c_id", "path": ["c", "_id"], "isArray": true},
        {"alias": "c_x", "path": ["c", "x"], "isArray": true}]})");
    Json rows = Json::array();
    std::vector<std::vector<Json>> by_parent(80);
    for (int i = 0; i < 400; ++i) {
        // A new parent every fifth row; the others go to parents met before.
        const int parent = i % 5 == 0 ? i / 5 : (i * 7) % (i / 5 + 1);
        Json row = Json::object();
        row["_id"] = parent;
        row["n"] = i;
        row["c_id"] = i % 3 == 0 ? Json() : Json(i % 4);
        row["c_x"] = i;
        by_parent[static_cast<std::size_t>(parent)].push_back(row);
        rows.push_back(std::move(row));
    }
    Json together = Json::array();
    for (const auto& parent_rows : by_parent)
        for (const Json& row : parent_rows) together.push_back(row);
    const Json folded = api::restore_rows(shape, rows);
    EXPECT_EQ(folded, api::restore_rows(shape, together));
    ASSERT_EQ(folded.size(), 80u);
    for (std::size_t p = 0; p < folded.size(); ++p) EXPECT_EQ(folded[p]["_id"], Json(static_cast<int>(p)));
}

// A declared number type decides the JSON type of an integral value, where
// nothing is lost by the change.
TEST(RestoreRowsJson, NumberColumnsKeepTheirDeclaredType) {
    const Json shape = parse_text(R"({"columns": [
        {"alias": "f", "path": ["f"], "float": true, "always": true},
        {"alias": "i", "path": ["i"], "int": true, "always": true}]})");
    const Json rows = parse_text(R"([{"f": 5, "i": 5.0}, {"f": 9007199254740993, "i": 5.5},
                                     {"f": 18446744073709551615, "i": 1e30}, {"f": "5", "i": true}])");
    const Json docs = api::restore_rows(shape, rows);
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_TRUE(docs[0]["f"].is_number_float());
    EXPECT_EQ(docs[0]["f"].get<double>(), 5.0);
    EXPECT_TRUE(docs[0]["i"].is_number_integer());
    EXPECT_EQ(docs[0]["i"].get<std::int64_t>(), 5);
    EXPECT_TRUE(docs[1]["f"].is_number_integer());
    EXPECT_TRUE(docs[1]["i"].is_number_float());
    EXPECT_TRUE(docs[2]["f"].is_number_unsigned());
    EXPECT_TRUE(docs[2]["i"].is_number_float());
    EXPECT_TRUE(docs[3]["f"].is_string());
    EXPECT_TRUE(docs[3]["i"].is_boolean());
}
