/*
 * Checks which exposures may be announced and the pieces that decide it: the rules for one entry,
 * the set of ports the machine holds itself, and the filter that applies both to the files in a
 * folder. The source object is then driven through its interface to show that it reads and records
 * through the same files. Address building is tested last, from the status file. The own-port set
 * is shared by the whole process, so the tests use distinct ports and rely on guards to leave it
 * as they found it.
 */
#include "machine/exposures/rules.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "machine/exposures/address.hpp"
#include "machine/exposures/announced.hpp"
#include "machine/exposures/exposures_source.hpp"
#include "machine/exposures/own_ports.hpp"
#include "machine/exposures/status_file.hpp"

namespace norvo_machine::exposures {
namespace {

using norvo_base::testing::TempDir;
using norvo_wire::Exposure;

// No `refusal` means that the entry passes.
struct RuleCase {
    std::string name;
    Exposure exposure;
    std::optional<Refusal> refusal;
};

class Check : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Check, GivesTheFirstRuleBroken) {
    // 9999 is exposed as well as owned, so its refusal can come only from the own-port set. 4000
    // is in both lists, 3000 only in `expose` and 8080 only in `public`, which separates the last
    // two rules.
    HttpCeiling ceiling{.expose = {3000, 4000, 9999}, .public_ = {4000, 8080}};
    PortSet own{9999};
    EXPECT_EQ(check(ceiling, GetParam().exposure, own), GetParam().refusal);
}

// The empty name also has port 0 and must give bad_name, so the name is judged before the port.
// Twenty characters pass and twenty-one do not. Port 8080 is refused even though it may be public,
// because being public does not replace being exposed.
INSTANTIATE_TEST_SUITE_P(
    Rules, Check,
    ::testing::Values(
        RuleCase{"passes", {"web", 3000, false}, std::nullopt},
        RuleCase{"public_passes", {"web", 4000, true}, std::nullopt},
        RuleCase{"twenty_bytes", {std::string(20, 'a'), 3000, false}, std::nullopt},
        RuleCase{"digits", {"3000", 3000, false}, std::nullopt},
        RuleCase{"empty_name", {"", 0, false}, Refusal::bad_name},
        RuleCase{"upper_case", {"Web", 3000, false}, Refusal::bad_name},
        RuleCase{"hyphen", {"my-app", 3000, false}, Refusal::bad_name},
        RuleCase{"twenty_one_bytes", {std::string(21, 'a'), 3000, false}, Refusal::bad_name},
        RuleCase{"port_zero", {"web", 0, false}, Refusal::bad_port},
        RuleCase{"own_port", {"web", 9999, false}, Refusal::own_port},
        RuleCase{"not_allowed", {"web", 5000, false}, Refusal::not_allowed},
        RuleCase{"public_only_is_not_allowed", {"web", 8080, false}, Refusal::not_allowed},
        RuleCase{"not_public", {"web", 3000, true}, Refusal::not_public}),
    [](auto const& info) { return info.param.name; });

TEST(OwnPorts, AGuardKeepsItsPortInTheSetUntilItGoes) {
    EXPECT_FALSE(own_ports().contains(41234));
    {
        auto a = OwnPort::hold(41234);
        // The moved-from guard is still alive here, and the port must stay held by the new one.
        auto moved = std::move(a);
        EXPECT_TRUE(own_ports().contains(41234));
        auto b = OwnPort::hold(41234);
        { auto gone = std::move(b); }
        // A set, not a count: either guard's drop takes the port out.
        EXPECT_FALSE(own_ports().contains(41234));
    }
    // `moved` goes out of scope after its port has already left the set, so dropping a guard must
    // tolerate a missing port.
    EXPECT_FALSE(own_ports().contains(41234));
}

TEST(Announced, KeepsThePassingEntriesInFileOrder) {
    TempDir dir;
    // Of the five entries, "pub" fails because 3000 is not public, "zero" has no valid port, and
    // "own" is exposed but held below. The result keeps "b" before "a", so it is in file order and
    // not sorted.
    dir.write("ceiling.json", R"({"http": {"expose": [3000, 3001, 3002], "public": [3001]}})");
    dir.write("exposures.json", R"({"exposures": [
        {"name": "b", "port": 3001, "public": true},
        {"name": "pub", "port": 3000, "public": true},
        {"name": "a", "port": 3000},
        {"name": "zero", "port": 0},
        {"name": "own", "port": 3002}]})");
    // The guard needs a name: a discarded temporary would release 3002 before the call below.
    auto own = OwnPort::hold(3002);
    EXPECT_EQ(announced(dir.path()),
              (std::vector<Exposure>{{"b", 3001, true}, {"a", 3000, false}}));
}

TEST(Announced, ABrokenFileWithdrawsEveryExposure) {
    TempDir dir;
    dir.write("ceiling.json", R"({"http": {"expose": [3000], "x": 1}})");
    dir.write("exposures.json", R"({"exposures": [{"name": "a", "port": 3000}]})");
    EXPECT_TRUE(announced(dir.path()).empty());
    // With both files valid the entry is announced, so the empty results before and after come
    // from the unknown keys alone.
    dir.write("ceiling.json", R"({"http": {"expose": [3000]}})");
    EXPECT_EQ(announced(dir.path()).size(), 1u);
    dir.write("exposures.json", R"({"exposures": [{"name": "a", "port": 3000}], "y": 2})");
    EXPECT_TRUE(announced(dir.path()).empty());
}

TEST(FileExposures, AnnouncesFromTheFilesAndRecordsTakenNames) {
    TempDir dir;
    dir.write("ceiling.json", R"({"http": {"expose": [3000]}})");
    dir.write("exposures.json", R"({"exposures": [{"name": "web", "port": 3000}]})");
    FileExposures source;
    // Calls go through a const reference to the interface, so both methods must be reachable there
    // and must not need a mutable source.
    tools::ExposuresSource const& seam = source;
    EXPECT_EQ(seam.announced(dir.path()), (std::vector<Exposure>{{"web", 3000, false}}));
    ASSERT_TRUE(seam.write_taken(dir.path(), {"web"}));
    EXPECT_EQ(read_taken(dir.path()), std::vector<std::string>{"web"});
    // A folder that is a file cannot be written into.
    auto file = dir.write("plain", "");
    EXPECT_FALSE(seam.write_taken(file, {}));
}

TEST(UrlOf, JoinsTheNameWithTheContoursAddressAndGate) {
    TempDir dir;
    EXPECT_EQ(url_of(dir.path(), "web"), std::nullopt);
    // Extra keys at either level are accepted here, unlike in the exposures list.
    dir.write("status.json",
              R"({"state": "up", "contour": {"address": "c7", "base_url": "https://x",
        "gate": "gate.example", "other": 1}})");
    EXPECT_EQ(url_of(dir.path(), "web"), "https://web-c7.gate.example");
    // A contour without `base_url` gives no address, although that value does not appear in the
    // result: the section is used only when complete.
    for (auto text :
         {R"({"contour": {"address": "c7", "base_url": "https://x"}})",
          R"({"contour": {"address": "c7", "gate": "g"}})", R"({"state": "up"})", "[]", "{"}) {
        SCOPED_TRACE(text);
        dir.write("status.json", text);
        EXPECT_EQ(url_of(dir.path(), "web"), std::nullopt);
    }
}

}  // namespace
}  // namespace norvo_machine::exposures
