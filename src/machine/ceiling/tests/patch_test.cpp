/*
 * Checks Patch::from_args on parsed JSON text: a table pairs each bad input with its whole
 * message, and two further tests cover what an accepted patch holds. The refusals in the table
 * come back as rejections, even for a wrong type.
 */
#include "machine/ceiling/patch.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace norvo_machine::ceiling {
namespace {

using norvo_tools::Risk;

TEST(PatchFromArgs, RefusesWithTheThreeMessages) {
    struct Row {
        char const* args;
        std::string error;
    };

    std::string const shape = R"(give `patch`: {"risks"?, "apps"?: {"allow"}})";
    EXPECT_EQ(shape.size(), 44u);
    // The first three rows have no usable `patch`, and in the case of `[]` not even an object
    // around it, so they get the shape text. The next two have one that changes nothing, since a
    // null `risks` counts as not given. From there on the message starts with the place, down to
    // `apps.allow[0]`.
    for (auto const& row : std::vector<Row>{
             {R"({})", shape},
             {R"({"patch":null})", shape},
             {R"([])", shape},
             {R"({"patch":{}})", "the patch changes nothing: give `risks` or `apps.allow`"},
             {R"({"patch":{"risks":null}})",
              "the patch changes nothing: give `risks` or `apps.allow`"},
             {R"({"patch":{"apps":{}}})", "patch: apps: missing field `allow`"},
             {R"({"patch":{"apps":{"allow":[],"deny":[]}}})",
              "patch: apps: unknown field `deny`, expected `allow`"},
             {R"({"patch":{"roots":[]}})",
              "patch: unknown field `roots`, expected `risks` or `apps`"},
             {R"({"patch":{"risks":["read","fly"]}})",
              "patch: risks[1]: unknown variant `fly`, expected one of `read`, `write`, "
              "`destructive`, `exec`, `network`, `screen`, `control`, `agent`, `capability`, "
              "`http`"},
             {R"({"patch":{"risks":"read"}})",
              "patch: risks: invalid type: string \"read\", expected a sequence"},
             {R"({"patch":{"apps":{"allow":[1]}}})",
              "patch: apps.allow[0]: invalid type: integer `1`, expected a string"},
             {R"({"patch":5})", "patch: invalid type: integer `5`, expected struct Patch"},
         }) {
        SCOPED_TRACE(row.args);
        auto r = Patch::from_args(boost::json::parse(row.args));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ApplyErrorKind::rejected);
        EXPECT_EQ(r.error().message(), row.error);
    }
}

TEST(PatchFromArgs, EmptyListsArePresent) {
    auto r = Patch::from_args(boost::json::parse(R"({"patch":{"risks":[]}})"));
    ASSERT_TRUE(r);
    // An empty optional equals no value, so this also proves that the list counts as given.
    EXPECT_EQ(r->risks, norvo_tools::RiskSet{});
    r = Patch::from_args(boost::json::parse(R"({"patch":{"apps":{"allow":[]}}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->apps, AppsPatch{});
}

TEST(PatchFromArgs, RepeatedRisksCollapseAndWriteInClassOrder) {
    auto r = Patch::from_args(boost::json::parse(R"({"patch":{"risks":["exec","read","read"]}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->risks, (norvo_tools::RiskSet{Risk::Read, Risk::Exec}));
    // Class order, not the order of the input, where `exec` came first.
    EXPECT_EQ(boost::json::serialize(off_list(*r->risks)), R"(["read","exec"])");
}

}  // namespace
}  // namespace norvo_machine::ceiling
