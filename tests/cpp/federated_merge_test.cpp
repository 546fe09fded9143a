// The core's merge of JSON unit results, which a C++ caller reaches through
// the core API. The Python binding runs the same join over the host's own
// objects, so only this instance is checked here: the join and the
// refusals, rows shared by parents copied, one-parent rows moved, and the
// cases of federated_merge_cases.json, which the Python tests run too.
#include "api/federation.hpp"
#include "error/core_error.hpp"
#include "json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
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

// Plans are built with two sources keyed "0" and "1"; each results array holds one row list per
// source, in that order.
Json plan_with(const char* edges) {
    return parse_text(std::string(R"({"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": )") + edges + "}}");
}

TEST(FederatedMerge, JoinsByTypedKeysAndCopiesSharedRows) {
    const Json plan = plan_with(
        R"([{"rel": "r", "local": "l", "foreign": "f", "key": "1", "cardinality": "many", "path": []}])");
    // Keys are matched by typed value. Local 1 meets foreign 1.0 but not "1"; {"$oid": "ab"} meets
    // "ab"; an array key meets each of its elements; null meets null but not the string "null".
    const Json results = parse_text(R"([
        [{"l": 1}, {"l": "1"}, {"l": {"$oid": "ab"}}, {"l": [1, "ab"]}, {"l": null}],
        [{"f": 1.0, "i": 0}, {"f": "ab", "i": 1}, {"f": null, "i": 2}, {"f": "null", "i": 3}]
    ])");
    const Json got = api::merge_federated(plan, results);
    // Child i 0 sits under two parents, so it appears in both "r" lists as a copy.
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
    // Cardinality "one" attaches a single object instead of a list, and strip "local" removes the
    // parent's k.
    const Json got = api::merge_federated(plan, parse_text(R"([[{"k": 7}], [{"id": 7, "x": 1}]])"));
    EXPECT_EQ(got, parse_text(R"([{"a": {"id": 7, "x": 1}}])"));

    // With a cap of one row per source, the second unit's two rows exceed it. The message counts
    // units from zero, so the second unit is "第 1 个".
    plan["maxRowsPerSource"] = 1;
    try {
        api::merge_federated(plan, parse_text(R"([[{}], [{}, {}]])"));
        FAIL() << "over the cap";
    } catch (const kelvara::CoreError& e) {
        EXPECT_EQ(e.message(), "第 1 个取数单元返回 2 行，超过联邦内存 join 上限 1（拒绝静默全表拉取）");
    }
    // A plan with no sources merges an empty results array to an empty array.
    EXPECT_EQ(api::merge_federated(parse_text(R"({"sources": []})"), Json::array()), Json::array());
}

TEST(FederatedMerge, SharedCases) {
    // The directory is a string-literal macro, pasted in front of the file name.
    std::ifstream in(KELVARA_CPP_TEST_DIR "/federated_merge_cases.json");
    ASSERT_TRUE(in) << "federated_merge_cases.json";
    std::stringstream text;
    text << in.rdbuf();
    const Json cases = parse_text(text.str());
    ASSERT_FALSE(cases.empty());
    for (const Json& c : cases) {
        // Each case carries "plan", "results", "want" and a "case" label used in the failure text.
        const Json got = api::merge_federated(c["plan"], c["results"]);
        // Numbers compare in their representation: 1 and 1.0 are different rows.
        EXPECT_TRUE(json::strict_equal(got, c["want"])) << c["case"].str() << "\n got: " << json::compact(got);
    }
}

TEST(FederatedMerge, DoublesWrittenAsNullMeetNull) {
    const Json plan = plan_with(
        R"([{"rel": "r", "local": "l", "foreign": "f", "key": "1", "cardinality": "many", "path": []}])");
    Json results = parse_text(R"([[{"l": null}, {"l": 1}], [{"i": 0}, {"i": 1}, {"i": 2}, {"f": null, "i": 3}]])");
    // NaN and the infinities are set after parsing, because JSON text cannot spell them.
    JsonArray& children = results[1].get_ref<JsonArray&>();
    children[0]["f"] = std::numeric_limits<double>::quiet_NaN();
    children[1]["f"] = std::numeric_limits<double>::infinity();
    children[2]["f"] = -std::numeric_limits<double>::infinity();
    // All four children, three non-finite doubles and one real null, must meet the parent whose
    // key is null; the parent with l 1 gets none.
    const Json got = api::merge_federated(plan, results);
    std::vector<std::int64_t> met;
    for (const Json& r : got[0]["r"]) met.push_back(r["i"].get<std::int64_t>());
    EXPECT_EQ(met, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_TRUE(got[1]["r"].empty());
}

}  // namespace
