// Access is decided once per model and call: the plan environment hands out
// the same view for a model every time it is asked, and a view stays valid
// while views of other models are added. The host sees only the plans, so
// this is checked here, through the core API a binding calls.
#include "api/plan.hpp"
#include "api/rbac.hpp"
#include "api/schema.hpp"
#include "api/state.hpp"
#include "permission/context.hpp"

#include <gtest/gtest.h>

namespace {

using kelvara::Json;
using kelvara::OptNameSet;
namespace api = kelvara::api;

api::State blog() {
    api::State state;
    api::register_defn(state, Json{{"name", "User"},
                                   {"read", Json::array({"creator", "admin"})},
                                   {"fields", {{"name", "string"},
                                               {"createdBy", "string"},
                                               {"secret", {{"type", "string"}, {"read", Json::array({"admin"})}}}}},
                                   {"relations", {{"posts", {{"model", "Post"}, {"foreignField", "authorId"}}}}}});
    api::register_defn(state, Json{{"name", "Post"}, {"fields", {{"title", "string"}, {"authorId", "string"}}}});
    return state;
}

TEST(PlanEnv, OneViewPerModelStaysValidAsOthersAreAdded) {
    const api::State state = blog();
    const kelvara::permission::Context ctx = *kelvara::permission::context_from_value(Json{{"userId", "u1"}});
    const kelvara::env::PlanEnv env = state.env(&ctx);
    const auto& user = state.registry.get("User");
    const kelvara::env::AccessView* first = &env.access(user);
    for (const std::string& name : state.registry.list()) env.access(state.registry.get(name));
    EXPECT_EQ(first, &env.access(user));
    ASSERT_TRUE(first->readable_fields());
    EXPECT_FALSE(first->readable_fields()->contains("secret"));
    EXPECT_EQ(first->owner_condition(), (Json{{"createdBy", "u1"}}));
    // Each answer is decided on the first question, once.
    const OptNameSet* writable = &first->writable_fields();
    EXPECT_EQ(writable, &env.access(user).writable_fields());
    EXPECT_EQ(&first->readable_fields(), &env.access(user).readable_fields());
}

TEST(PlanEnv, WithoutAContextNothingIsRestricted) {
    const api::State state = blog();
    const kelvara::env::PlanEnv env = state.env(nullptr);
    const kelvara::env::AccessView& view = env.access(state.registry.get("User"));
    EXPECT_TRUE(view.readable());
    EXPECT_FALSE(view.readable_fields() || view.readable_relations() || view.readable_computes() ||
                 view.writable_fields());
    EXPECT_FALSE(view.owner_condition() || view.read_row_condition());
}

TEST(CoreApi, PlansWithTheRestrictionsOfTheCallerWithoutABinding) {
    api::State state = blog();
    api::set_rbac(state, Json{{"grants", Json::array({Json{{"role", "admin"},
                                                            {"model", "User"},
                                                            {"actions", Json::array({"read"})},
                                                            {"ownerOnly", true}}})}});
    const kelvara::permission::Context admin =
        *kelvara::permission::context_from_value(Json{{"userId", "u9"}, {"role", "admin"}});
    const Json plan = api::plan_query(state, "User { name }", Json::object(), &admin, std::nullopt);
    EXPECT_EQ(plan["mode"], "find");
    EXPECT_EQ(plan["commands"][0]["filter"], (Json{{"createdBy", "u9"}}));
}

}  // namespace
