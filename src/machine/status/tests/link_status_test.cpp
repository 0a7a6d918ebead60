/*
 * Checks the JSON that a `LinkStatus` renders after sequences of setter calls. Each test passes
 * its own clock, so `since` is predictable, and compares the text with sorted keys. The members
 * that vary by build or process are removed before the comparison. The cases cover the problems
 * that replace the link's state, their removal when the link comes up, and the optional parts of a
 * contour.
 */
#include "machine/status/link_status.hpp"

#include <gtest/gtest.h>

#include "json/sorted_writer.hpp"

namespace norvo_machine::status {
namespace {

// Sorting makes the expected strings independent of the order in which the members were inserted.
std::string text_of(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

// Leaves out the members that depend on the build and the process.
std::string link_part(LinkStatus const& s) {
    auto v = s.value();
    v.erase("commit");
    v.erase("dirty");
    v.erase("pid");
    return text_of(v);
}

TEST(LinkStatusTest, AFreshStatusIsConnecting) {
    LinkStatus s("wss://s", "m", [] { return std::uint64_t{42}; });
    EXPECT_EQ(link_part(s),
              R"({"epoch":null,"name":"m","server":"wss://s","since":42,"state":"connecting"})");
    // Checked separately, because `link_part` removes the commit.
    EXPECT_EQ(std::string_view(s.value()["commit"].as_string()), norvo_buildinfo::BUILD.commit);
}

TEST(LinkStatusTest, AProblemShowsWhileDownAndGoesWhenUp) {
    std::uint64_t now = 1;
    // The clock reads `now` by reference, so changing the variable later moves the time for the
    // next `set_state`.
    LinkStatus s("wss://s", "m", [&] { return now; });

    struct Case {
        std::string name;
        Problem problem;
        std::string shown;
    };

    std::vector<Case> cases{
        {"over plan", OverPlan{"free", 6, 5},
         R"({"allowed":5,"epoch":null,"name":"m","plan":"free","reason":"over_plan",)"
         R"("server":"wss://s","since":1,"state":"refused","used":6})"},
        {"refused", Refused{"KEY"},
         R"({"epoch":null,"key":"KEY","name":"m","server":"wss://s","since":1,"state":"refused"})"},
        {"failed", Failed{"dns"},
         R"({"epoch":null,"name":"m","reason":"dns","server":"wss://s","since":1,"state":"failed"})"},
        {"moved", Moved{"a", "b"},
         R"({"epoch":null,"from":"a","name":"m","server":"wss://s","since":1,"state":"moved","to":"b"})"}};
    // One status serves all cases, so each problem must fully replace the one before: after the
    // over plan case, `used` and `allowed` may not remain in the refused one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        s.set_problem(c.problem);
        // The problem is set before the state, and `Down` must leave it in place.
        s.set_state(Down{});
        EXPECT_EQ(link_part(s), c.shown);
    }
    now = 2;
    norvo_wire::ContourInfo contour;
    contour.address = "acme";
    contour.name = "Acme";
    contour.base_url = "https://acme.test";
    s.set_state(Up{contour, 7});
    EXPECT_EQ(link_part(s),
              R"({"contour":{"address":"acme","base_url":"https://acme.test","name":"Acme"},)"
              R"("epoch":7,"name":"m","server":"wss://s","since":2,"state":"up"})");
    // The "moved" problem from the last case does not come back, which proves that `Up` removed it
    // and did not merely hide it.
    s.set_state(Down{});
    EXPECT_EQ(link_part(s),
              R"({"epoch":null,"name":"m","server":"wss://s","since":2,"state":"down"})");
    // A problem set and then removed while down leaves the plain state, and `since` is still 2
    // because only `set_state` moves it.
    s.set_problem(Failed{"x"});
    s.set_problem(std::nullopt);
    EXPECT_EQ(link_part(s),
              R"({"epoch":null,"name":"m","server":"wss://s","since":2,"state":"down"})");
}

TEST(LinkStatusTest, AnUpLinkShowsWhatItsContourCarries) {
    norvo_wire::ContourInfo bare;
    bare.address = "acme";
    bare.name = "Acme";
    bare.base_url = "https://acme.test";
    auto gated = bare;
    gated.gate = "https://gate.acme.test";
    auto planned = bare;
    norvo_wire::PlanView plan;
    plan.id = "free";
    plan.name = "Free";
    planned.plan = plan;

    struct Case {
        std::string name;
        std::optional<norvo_wire::ContourInfo> contour;
        std::string shown;
    };

    // Has no opening brace, so a case can put a contour in front of it: "contour" sorts before
    // "epoch". In the same way `acme` stops before "name", because "gate" sorts between "base_url"
    // and "name".
    std::string const base = R"("epoch":3,"name":"m","server":"wss://s","since":9,"state":"up"})";
    std::string const acme = R"("address":"acme","base_url":"https://acme.test")";
    std::vector<Case> cases{
        {"no contour", std::nullopt, "{" + base},
        {"no plan or gate", bare, R"({"contour":{)" + acme + R"(,"name":"Acme"},)" + base},
        {"a gate", gated,
         R"({"contour":{)" + acme + R"(,"gate":"https://gate.acme.test","name":"Acme"},)" + base},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LinkStatus s("wss://s", "m", [] { return std::uint64_t{9}; });
        // Set first so that each case also shows that no `key` survives coming up.
        s.set_problem(Refused{"KEY"});
        s.set_state(Up{c.contour, 3});
        EXPECT_EQ(link_part(s), c.shown);
    }

    // The plan is checked by single members, since its full text depends on the wire codec.
    LinkStatus s("wss://s", "m", [] { return std::uint64_t{9}; });
    s.set_state(Up{planned, 3});
    auto v = s.value();
    auto const& shown = v["contour"].as_object();
    ASSERT_TRUE(shown.contains("plan"));
    EXPECT_EQ(shown.at("plan").as_object().at("id").as_string(), "free");
    EXPECT_FALSE(shown.contains("gate"));
}

}  // namespace
}  // namespace norvo_machine::status
