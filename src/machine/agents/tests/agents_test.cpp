/*
 * Checks how long `Agents` reuses a look, with a counted probe and a clock moved by hand.
 * Comparing the returned pointers shows whether the same look came back, which equal contents
 * would not prove.
 */
#include "machine/agents/agents.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvo_machine::agents;
using namespace std::chrono_literals;

TEST(Agents, ReusesALookForSixtySecondsAndProbesAgainAfter) {
    int probes = 0;
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    Agents agents({.probe =
                       [&] {
                           ++probes;
                           return std::optional<Probe>(Probe{.path = "/nowhere"});
                       },
                   .home = std::nullopt,
                   .now = [&] { return now; }});
    EXPECT_EQ(agents.cached(), nullptr);
    auto first = agents.found();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path, "/nowhere");
    now += 59s;
    EXPECT_EQ(agents.found(), first);
    EXPECT_EQ(probes, 1);
    // The clock now reads 939 s, before the look's 1000 s.
    now -= 120s;  // a clock that went backwards keeps the cached look
    EXPECT_EQ(agents.found(), first);
    // At 1120 s the look is 120 s old, past the limit.
    now += 181s;
    auto second = agents.found();
    EXPECT_EQ(probes, 2);
    EXPECT_NE(second, first);
    EXPECT_EQ(agents.cached(), second);
}

TEST(Agents, AFailedProbeStillStoresALookWithoutASearchPath) {
    // With neither a path nor a home, `look` has no folder to search and still returns a result.
    Agents agents({.probe = [] { return std::optional<Probe>(); }});
    auto found = agents.refresh();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, std::nullopt);
    EXPECT_EQ(agents.cached(), found);
}

}  // namespace
