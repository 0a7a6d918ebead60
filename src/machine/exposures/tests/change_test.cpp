/*
 * Tests opening and stopping against real files in temporary folders, checking the exact bytes or
 * the values read back. The last part repeats each change with a disk fault at one step after
 * another and checks what is left in the folder.
 */
#include "machine/exposures/change.hpp"

#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "json/parse.hpp"
#include "machine/config/tests/support/fault_plan.hpp"
#include "machine/exposures/exposures_file.hpp"
#include "machine/exposures/http_ceiling.hpp"

namespace norvo_machine::exposures {
namespace {

using norvo_base::testing::names_in;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

// Starts from an empty folder, so it also shows that both files are created and that an empty
// "public" key is left out.
TEST(Open, APortWithoutANameIsNamedByItsNumber) {
    TempDir dir;
    EXPECT_EQ(open(dir.path(), 3000, std::nullopt, false), "3000");
    EXPECT_EQ(read_bytes(dir / "ceiling.json"), R"({
  "http": {
    "expose": [
      3000
    ]
  }
}
)");
    EXPECT_EQ(read_list(dir.path()), (std::vector<Exposure>{{"3000", 3000, false}}));
}

TEST(Open, KeepsTheRestOfTheCeilingWithItsKeysSorted) {
    TempDir dir;
    // The keys are out of order at both levels, and 8080 is public but not yet in `expose`;
    // opening must add it there without repeating it in "public".
    dir.write("ceiling.json", R"({"risks": ["read"], "apps": {"deny": ["b"], "allow": ["a"]},
        "http": {"public": [8080]}})");
    ASSERT_TRUE(open(dir.path(), 8080, "api", true));
    EXPECT_EQ(read_bytes(dir / "ceiling.json"), R"({
  "apps": {
    "allow": [
      "a"
    ],
    "deny": [
      "b"
    ]
  },
  "http": {
    "expose": [
      8080
    ],
    "public": [
      8080
    ]
  },
  "risks": [
    "read"
  ]
}
)");
}

TEST(Open, ReopeningANameReplacesItAtTheEndAndKeepsThePortPublic) {
    TempDir dir;
    ASSERT_TRUE(open(dir.path(), 3000, "web", true));
    ASSERT_TRUE(open(dir.path(), 4000, "api", false));
    // Same name and port, so this replaces the entry instead of being refused. The old one is
    // removed and the new one appended, which moves "web" behind "api"; 3000 stays in the
    // ceiling's public set although the entry is no longer public.
    ASSERT_TRUE(open(dir.path(), 3000, "web", false));
    EXPECT_EQ(read_list(dir.path()),
              (std::vector<Exposure>{{"api", 4000, false}, {"web", 3000, false}}));
    EXPECT_EQ(read_http(dir.path()), (HttpCeiling{.expose = {3000, 4000}, .public_ = {3000}}));
}

TEST(Open, RefusesWhatItCannotOpen) {
    TempDir dir;
    ASSERT_TRUE(open(dir.path(), 3000, "web", false));
    EXPECT_EQ(open(dir.path(), 4000, "web", false).error(),
              "web is open for port 3000; stop it first or give --name");
    EXPECT_EQ(open(dir.path(), 4000, "Web", false).error(),
              "\"Web\": a name is 1 to 20 of a-z and 0-9");
    EXPECT_EQ(open(dir.path(), 4000, "my-app", false).error(),
              "\"my-app\": a name is 1 to 20 of a-z and 0-9");
    // 21 bytes is one over the limit; the 20-byte name further down is accepted.
    EXPECT_EQ(open(dir.path(), 4000, std::string(21, 'a'), false).error(),
              "\"" + std::string(21, 'a') + "\": a name is 1 to 20 of a-z and 0-9");
    EXPECT_EQ(open(dir.path(), 0, "zero", false).error(), "port 0 is not a port");
    EXPECT_TRUE(open(dir.path(), 4000, std::string(20, 'a'), false));

    // From here the name and port are fine and the ceiling is what fails, after the list was read
    // but before anything is written.
    dir.write("ceiling.json", "[]");
    EXPECT_EQ(open(dir.path(), 5000, "x", false).error(),
              "ceiling.json is not an object; fix it by hand");
    dir.write("ceiling.json", R"({"http": {"other": 1}})");
    EXPECT_EQ(open(dir.path(), 5000, "x", false).error(),
              "ceiling.json http: unknown field `other`, expected `expose` or `public`");
    // Only "web" and the 20-letter name were stored; none of the refused calls left an entry.
    EXPECT_EQ(read_list(dir.path())->size(), 2u);
}

TEST(Open, ThirtyTwoExposuresAreTheMost) {
    TempDir dir;
    for (std::uint16_t port = 1; port <= 32; ++port) {
        ASSERT_TRUE(open(dir.path(), port, std::nullopt, false));
    }
    EXPECT_EQ(open(dir.path(), 33, std::nullopt, false).error(),
              "32 exposures are open, the most a machine holds");
    // The old "7" is removed before the count, so 31 remain and the call passes at the limit; port
    // 33 above was new and met all 32.
    EXPECT_EQ(open(dir.path(), 7, std::nullopt, true), "7");
    EXPECT_EQ(read_list(dir.path())->back(), (Exposure{"7", 7, true}));
}

TEST(Stop, TakesThePortOutOnlyWithItsLastName) {
    TempDir dir;
    ASSERT_TRUE(open(dir.path(), 3000, "a", true));
    ASSERT_TRUE(open(dir.path(), 3000, "b", false));
    EXPECT_EQ(stop(dir.path(), "a"), true);
    // "b" still uses 3000, so the port stays, and stays public even though "b" itself is not.
    EXPECT_EQ(read_http(dir.path()), (HttpCeiling{.expose = {3000}, .public_ = {3000}}));
    EXPECT_EQ(stop(dir.path(), "b"), true);
    // The last name is gone and both sets are empty, so the whole "http" section disappears and
    // not just its lists.
    EXPECT_EQ(read_bytes(dir / "ceiling.json"), "{}\n");
    EXPECT_EQ(read_bytes(dir / "exposures.json"), "{\n  \"exposures\": []\n}\n");
    EXPECT_EQ(stop(dir.path(), "b"), false);
}

// The port has no other name, so the ceiling is read as empty and written back even though the
// file did not exist.
TEST(Stop, CreatesAnEmptyCeilingWhenThereIsNone) {
    TempDir dir;
    dir.write("exposures.json", R"({"exposures": [{"name": "web", "port": 3000}]})");
    EXPECT_EQ(stop(dir.path(), "web"), true);
    EXPECT_EQ(read_bytes(dir / "ceiling.json"), "{}\n");
}

TEST(Stop, AnUnknownNameWritesNothing) {
    TempDir dir;
    dir.write("exposures.json", R"({"exposures": []})");
    EXPECT_EQ(stop(dir.path(), "web"), false);
    // The compact text is the proof: a rewrite would have spread it over several lines.
    EXPECT_EQ(read_bytes(dir / "exposures.json"), R"({"exposures": []})");
    EXPECT_FALSE(std::filesystem::exists(dir / "ceiling.json"));
}

// Fails each disk step of a change in turn: each file is always whole, the old or the new one,
// and no temporary file stays.
template <class Change>
void fail_each_step(Change change, std::string const& before_list,
                    std::string const& before_ceiling) {
    // Has no upper bound: each round starts from fresh files and moves the fault one step on,
    // until a round ends with no fault fired.
    for (int n = 0;; ++n) {
        TempDir dir;
        dir.write("exposures.json", before_list);
        dir.write("ceiling.json", before_ceiling);
        config::testing::FaultPlan plan(n);
        auto done = change(dir.path(), plan);
        auto list = read_bytes(dir / "exposures.json");
        auto ceiling = read_bytes(dir / "ceiling.json");
        EXPECT_TRUE(norvo_json::parse(list)) << list;
        EXPECT_TRUE(norvo_json::parse(ceiling)) << ceiling;
        // The lock file stays after a change, so it belongs to the expected names; a leftover
        // temporary file would show up as an extra one.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"ceiling.json", "exposures.json",
                                                                  "machine.json.lock"}));
        // No fault fired, so the change ran to its end: it must succeed and both files must differ
        // from their starting text.
        if (!plan.fired()) {
            EXPECT_TRUE(done);
            EXPECT_NE(list, before_list);
            EXPECT_NE(ceiling, before_ceiling);
            EXPECT_GE(n, 10);  // two writes of at least five steps each were failed
            break;
        }
        SCOPED_TRACE(std::string(config::to_string(*plan.fired())) + " failed");
        EXPECT_FALSE(done);
        // The ceiling is written first: the list never changes without it.
        if (list != before_list) {
            EXPECT_NE(ceiling, before_ceiling);
        }
    }
}

// Adds a second name on a new port, so both files have to change.
TEST(Open, AFaultAtAnyStepLeavesBothFilesWhole) {
    fail_each_step(
        [](auto const& folder, config::Faults& f) {
            return open(folder, 4000, "api", false, f).has_value();
        },
        R"({"exposures": [{"name": "web", "port": 3000}]})", R"({"http": {"expose": [3000]}})");
}

// Stops the only name on its port, which makes the ceiling change too; with a shared port only the
// list would be written and the check for a changed ceiling would fail.
TEST(Stop, AFaultAtAnyStepLeavesBothFilesWhole) {
    fail_each_step(
        [](auto const& folder, config::Faults& f) { return stop(folder, "web", f).has_value(); },
        R"({"exposures": [{"name": "web", "port": 3000}]})", R"({"http": {"expose": [3000]}})");
}

}  // namespace
}  // namespace norvo_machine::exposures
