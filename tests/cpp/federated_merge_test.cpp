// The core's merge of JSON unit results, which a C++ caller reaches through
// the core API; the Python binding joins the host's row objects on its own
// path, so this path is checked here: the same join and the same refusals,
// rows shared by parents copied, one-parent rows moved.
#include "api/federation.hpp"
#include "error/core_error.hpp"
#include "json_text.hpp"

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

using kelvara::test_data::parse_text;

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
