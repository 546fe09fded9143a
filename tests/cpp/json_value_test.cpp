// The JSON value's own guarantees that no host call can observe directly:
// members stay sorted under every mutation, stored values outlive the arena
// they were copied from, arenas stack, and the writer's numeric forms.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace kelvara {
namespace {

// Member names are copied in iteration order, which is the order the tests assert.
std::vector<std::string> keys_of(const JsonObject& obj) {
    std::vector<std::string> out;
    for (const JsonMember& m : obj) out.emplace_back(m.first);
    return out;
}

TEST(JsonValue, MutationsKeepMembersInByteOrder) {
    json::ArenaScope scope;
    // Seed 7 makes the 2000 steps repeatable. std::map is the reference, and it orders keys
    // bytewise as unsigned chars, so "Z" sorts before "a" and "é" after "z".
    std::mt19937 rng(7);
    const std::vector<std::string> names = {"b", "a", "é", "Z", "aa", "", "$sort", "a.b", "z"};
    JsonObject obj;
    std::map<std::string, int> model;
    for (int step = 0; step < 2000; ++step) {
        const std::string& k = names[rng() % names.size()];
        const int v = static_cast<int>(rng() % 100);
        // Each operation is mirrored on the model. emplace and merge keep an existing key, while
        // insert_or_assign and [] overwrite it; erase must report the same count.
        switch (rng() % 5) {
            case 0: obj.emplace(k, Json(v)); model.emplace(k, v); break;
            case 1: obj.insert_or_assign(k, Json(v)); model[k] = v; break;
            case 2: obj[k] = Json(v); model[k] = v; break;
            case 3: EXPECT_EQ(obj.erase(k), model.erase(k)); break;
            default: {
                JsonObject other;
                other.emplace(k, Json(v));
                obj.merge(other);
                model.emplace(k, v);
            }
        }
        // After every step the size, the names and the values must all agree in order, so one
        // misplaced insert fails at once.
        ASSERT_EQ(obj.size(), model.size());
        auto it = model.begin();
        for (const JsonMember& m : obj) {
            ASSERT_EQ(std::string(m.first), it->first);
            ASSERT_EQ(m.second.get<int>(), it->second);
            ++it;
        }
    }
}

TEST(JsonValue, EraseReturnsThePositionAfterAndHintsAreChecked) {
    json::ArenaScope scope;
    JsonObject obj;
    // Every hint is the end, which is wrong for each key after "d", yet the members still come out
    // sorted.
    for (const char* k : {"d", "b", "a", "c"}) obj.emplace_hint(obj.end(), k, Json(1));
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"a", "b", "c", "d"}));
    // erase returns the member after the erased one, here "c".
    auto it = obj.erase(obj.find("b"));
    EXPECT_EQ(std::string(it->first), "c");
    obj.emplace_hint(obj.begin(), "e", Json(2));  // a wrong hint still lands in order
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"a", "c", "d", "e"}));
    // The predicate removes "a" and "c", and the returned count is two.
    EXPECT_EQ(obj.erase_if([](const JsonMember& m) { return m.first < "d"; }), 2u);
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"d", "e"}));
}

TEST(JsonValue, StoredValuesOutliveTheArenaTheyCameFrom) {
    json::Stored kept;
    {
        json::ArenaScope call;
        Json v = Json{{"name", "a long string that is certainly not inline"}, {"list", Json::array({1, 2.5, "x"})}};
        // kept is copied out while the first scope's arena is live; the check runs after that
        // arena has ended.
        kept = json::Stored(v);
    }
    {
        // A new call reuses memory; the stored copy must not live there.
        json::ArenaScope call;
        Json noise = Json::array();
        // A thousand 40-byte strings refill reused memory, so a copy left in the old arena would
        // read back changed.
        for (int i = 0; i < 1000; ++i) noise.push_back(Json(std::string(40, 'q')));
        // The compact form lists members in key order, "list" before "name".
        EXPECT_EQ(json::compact(*kept), R"({"list":[1,2.5,"x"],"name":"a long string that is certainly not inline"})");
    }
}

TEST(JsonValue, ArenasStackAndContainersGrowInTheirOwnArena) {
    json::ArenaScope outer;
    // The array is created in the outer arena.
    Json list = Json::array();
    list.push_back(Json(1));
    {
        json::ArenaScope inner;  // a re-entrant call
        // These pushes run while the inner scope is active, yet the growth must go to the array's
        // own outer arena.
        for (int i = 0; i < 100; ++i) list.push_back(Json(i));
    }
    // The growth happened in the outer arena: still readable after the inner one went.
    EXPECT_EQ(list.size(), 101u);
    EXPECT_EQ(list.get_ref<const JsonArray&>().back().get<int>(), 99);
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
    json::ArenaScope scope;
    Json a = Json{{"k", Json::array({1})}};
    Json b = a;
    // A deep copy means the push on b leaves a's list as [1].
    b["k"].push_back(Json(2));
    EXPECT_EQ(json::compact(a), R"({"k":[1]})");
    Json c = std::move(b);
    // A moved-from value reads as null.
    EXPECT_TRUE(b.is_null());
    EXPECT_EQ(json::compact(c), R"({"k":[1,2]})");
}

TEST(JsonValue, StrictEqualityKeepsRepresentations) {
    json::ArenaScope scope;
    // Integers compare by value across signed and unsigned, but 1 and 1.0 differ. -1 and the
    // largest uint64 differ despite sharing a bit pattern, and the comparison recurses into
    // arrays.
    EXPECT_TRUE(json::strict_equal(Json(std::uint64_t{1}), Json(std::int64_t{1})));
    EXPECT_FALSE(json::strict_equal(Json(1), Json(1.0)));
    EXPECT_FALSE(json::strict_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ull})));
    EXPECT_TRUE(json::strict_equal(Json{{"a", Json::array({1, "x"})}}, Json{{"a", Json::array({1u, "x"})}}));
}

TEST(JsonValue, CompactWriterNumberAndStringForms) {
    json::ArenaScope scope;
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(1.0), "1.0"},           {Json(-0.0), "-0.0"},          {Json(0.1), "0.1"},
        {Json(1e15), "1e+15"},        {Json(1e14), "100000000000000.0"},
        {Json(123456.789), "123456.789"}, {Json(1e-4), "0.0001"},    {Json(1e-5), "1e-05"},
        {Json(1.5e300), "1.5e+300"},  {Json(-2.5e-7), "-2.5e-07"},   {Json(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {Json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {Json("q\"\\\n\t\x01é"), "\"q\\\"\\\\\\n\\t\\u0001é\""},
        {Json(std::string("\xff", 1)), "\"\xEF\xBF\xBD\""},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json::compact(value), text);
}

}  // namespace
}  // namespace kelvara
