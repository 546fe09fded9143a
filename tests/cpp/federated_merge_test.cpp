// The core's merge of JSON unit results, which a C++ caller reaches through
// the core API; the Python binding joins the host's row objects on its own
// path, so this path is checked here: the same join and the same refusals,
// rows shared by parents copied, one-parent rows moved.
#include "api/federation.hpp"
#include "error/core_error.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvara::Json;
using kelvara::JsonArray;
using kelvara::JsonObject;
namespace api = kelvara::api;
namespace json = kelvara::json;

// Builds a value from the text reader's events (test data only).
struct Builder {
    std::vector<Json> stack{Json::array()};
    std::vector<std::string> keys{""};
    void put(Json v) {
        Json& top = stack.back();
        if (top.is_array()) top.push_back(std::move(v));
        else top.get_ref<JsonObject&>().insert_or_assign(keys.back(), std::move(v));
    }
    void open(Json v) {
        stack.push_back(std::move(v));
        keys.emplace_back();
    }
    void close() {
        Json v = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        put(std::move(v));
    }
    void null() { put(Json()); }
    void boolean(bool b) { put(Json(b)); }
    void signed_integer(std::int64_t v) { put(Json(v)); }
    void unsigned_integer(std::uint64_t v) { put(Json(v)); }
    void number(double v) { put(Json(v)); }
    void string(std::string_view s) { put(Json(s)); }
    void begin_object() { open(Json::object()); }
    void begin_array() { open(Json::array()); }
    void key(std::string_view k) { keys.back().assign(k); }
    void end_object() { close(); }
    void end_array() { close(); }
};

Json parse_text(std::string_view text) {
    Builder b;
    if (!json::read_text(text, b)) ADD_FAILURE() << "test data is not JSON: " << text;
    return std::move(b.stack.front().get_ref<JsonArray&>().front());
}

Json plan_with(const char* edges) {
    return parse_text(std::string(R"({"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": )") + edges + "}}");
}

TEST(FederatedMerge, JoinsByTypedKeysAndCopiesSharedRows) {
    const Json plan = plan_with(
        R"([{"rel": "r", "local": "l", "foreign": "f", "key": "1", "cardinality": "many", "path": []}])");
    const Json results = parse_text(R"([
        [{"l": 1}, {"l": "1"}, {"l": {"$oid": "ab"}}, {"l": [1, "ab"]}, {"l": null}],
        [{"f": 1.0, "i": 0}, {"f": "ab", "i": 1}, {"f": null, "i": 2}, {"f": "null", "i": 3}]
    ])");
    const Json got = api::merge_federated(plan, results);
    const Json want = parse_text(R"([
        {"l": 1, "r": [{"f": 1.0, "i": 0}]},
        {"l": "1", "r": []},
        {"l": {"$oid": "ab"}, "r": [{"f": "ab", "i": 1}]},
        {"l": [1, "ab"], "r": [{"f": 1.0, "i": 0}, {"f": "ab", "i": 1}]},
        {"l": null, "r": [{"f": null, "i": 2}]}
    ])");
    EXPECT_EQ(got, want);
}

TEST(FederatedMerge, StripsJoinFieldsAndRefusesOverTheCap) {
    Json plan = plan_with(
        R"([{"rel": "a", "local": "k", "foreign": "id", "key": "1", "cardinality": "one", "path": [],
             "strip": ["local"]}])");
    const Json got = api::merge_federated(plan, parse_text(R"([[{"k": 7}], [{"id": 7, "x": 1}]])"));
    EXPECT_EQ(got, parse_text(R"([{"a": {"id": 7, "x": 1}}])"));

    plan["maxRowsPerSource"] = 1;
    try {
        api::merge_federated(plan, parse_text(R"([[{}], [{}, {}]])"));
        FAIL() << "over the cap";
    } catch (const kelvara::CoreError& e) {
        EXPECT_EQ(e.message(), "第 1 个取数单元返回 2 行，超过联邦内存 join 上限 1（拒绝静默全表拉取）");
    }
    EXPECT_EQ(api::merge_federated(parse_text(R"({"sources": []})"), Json::array()), Json::array());
}

}  // namespace
