/*
 * Tests the small file that carries the app's memory from one run to the next, and the Tracker
 * that keeps it. Observed permissions are compared with the remembered ones to reach a verdict,
 * then merged and saved. The tests read the file back with `load`, so they check the disk as well
 * as the object, and pass in a stream that collects messages about failed saves.
 */
#include "app/host/continuity.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::continuity {
namespace {

using norvo_local_api::answer::machine::PermissionRow;
using norvo_local_api::answer::machine::PermissionState;

// Builds the rows that observe() takes, each with just an id and the granted state.
std::vector<PermissionRow> granted(std::vector<std::string> const& ids) {
    std::vector<PermissionRow> rows;
    for (auto const& id : ids) {
        PermissionRow r;
        r.id = id;
        r.state = PermissionState::granted;
        rows.push_back(r);
    }
    return rows;
}

TEST(ContinuityFile, ReadsLenientlyAndRefusesBrokenText) {
    // A key the reader does not know is ignored, and fields that are absent keep their defaults.
    auto only = read_saved(R"({"onboarded":true,"other":1})");
    ASSERT_TRUE(only);
    EXPECT_EQ(*only, (Saved{.onboarded = true}));
    // The array form goes by position: requirement, version, granted, onboarded, star. Within the
    // star, missing fields stay unset.
    auto array = read_saved(R"(["R1","0.1",["a"],false,{"days":3}])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->requirement, "R1");
    EXPECT_EQ(array->granted, std::vector<std::string>{"a"});
    EXPECT_EQ(array->star->days, 3u);
    EXPECT_FALSE(array->star->first.has_value());
    // In order: a repeated key, text after the end, a string where a list belongs, and a negative
    // number for an unsigned field.
    for (std::string_view bad : {R"({"onboarded":true,"onboarded":false})", R"({} x)",
                                 R"({"granted":"a"})", R"({"star":{"days":-1}})"}) {
        EXPECT_FALSE(read_saved(bad)) << bad;
    }
}

TEST(ContinuityFile, WritesInOrderAndReadsBackEqual) {
    Saved s{.requirement = std::nullopt, .version = "0.1.25", .granted = {"screen", "ax"}};
    // An unset star is left out altogether instead of being written as null.
    EXPECT_EQ(write_saved(s).find("star"), std::string::npos);
    EXPECT_LT(write_saved(s).find("requirement"), write_saved(s).find("version"));
    EXPECT_NE(write_saved(s).find("\n  \"granted\""), std::string::npos);
    s.star = StarMemory{.first = 4, .days = 2, .asks = 1, .done = true};
    auto back = read_saved(write_saved(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

// `saved` is what an earlier run left and `now` is what is granted at present. The merged fields
// are what the file must hold afterwards.
struct Case {
    std::string name;
    Saved saved;
    std::optional<std::string> running_requirement;
    std::vector<std::string> now;
    Verdict verdict;
    std::vector<std::string> merged;
    std::optional<std::string> merged_requirement;
};

TEST(ContinuityTracker, VerdictAndMerge) {
    // After an update from 0.1.0 to 0.1.25, remembered {a, b} against present {b, c} reports `a`
    // as vanished, and the file keeps the union {a, b, c}. With the version unchanged, a missing
    // grant is simply dropped without a verdict. A run with no requirement of its own leaves the
    // saved R1 in place.
    Case const cases[] = {
        {"no file", {}, "R", {"a"}, std::monostate{}, {"a"}, "R"},
        {"requirement changed",
         {.requirement = "R1", .version = "0.1.25", .granted = {"a"}},
         "R2",
         {"a"},
         Changed{"R1", "R2"},
         {"a"},
         "R2"},
        {"vanished after an update",
         {.requirement = "R1", .version = "0.1.0", .granted = {"a", "b"}},
         std::nullopt,
         {"b", "c"},
         Vanished{{"a"}},
         {"a", "b", "c"},
         "R1"},
        {"same version, one gone",
         {.requirement = "R1", .version = "0.1.25", .granted = {"a", "b"}},
         std::nullopt,
         {"b"},
         std::monostate{},
         {"b"},
         "R1"},
    };
    for (auto const& c : cases) {
        norvo_base::testing::TempDir dir;
        std::ostringstream errors;
        Tracker t(dir / "cfg" / "app-state.json", c.saved, "0.1.25", c.running_requirement, errors);
        t.observe(granted(c.now));
        EXPECT_EQ(t.verdict(), c.verdict) << c.name;
        Saved on_disk = load(dir / "cfg" / "app-state.json");
        EXPECT_EQ(on_disk.granted, c.merged) << c.name;
        EXPECT_EQ(on_disk.requirement, c.merged_requirement) << c.name;
        EXPECT_EQ(on_disk.version, "0.1.25") << c.name;
        EXPECT_EQ(errors.str(), "") << c.name;
    }
}

TEST(ContinuityTracker, HelperDownAndDismissal) {
    norvo_base::testing::TempDir dir;
    std::ostringstream errors;
    auto file = dir / "app-state.json";
    Tracker t(file, {.requirement = "R1", .version = "0.1.0", .granted = {"a", "b"}}, "0.1.25",
              std::nullopt, errors);
    auto rows = granted({"b"});
    // One helper_down row makes the whole observation count for nothing: no file is written and no
    // verdict reached, although `a` is missing from the rows.
    rows.push_back(PermissionRow{.id = "x", .detail = "helper_down"});
    t.observe(rows);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(t.verdict(), Verdict{std::monostate{}});

    t.observe(granted({"b"}));
    EXPECT_EQ(t.verdict(), Verdict{Vanished{{"a"}}});
    t.dismiss_banner();
    EXPECT_TRUE(t.dismissed());
    EXPECT_EQ(load(file).version, "0.1.25");
    // After the dismissal, a further observation lets go of `a`, and only the present grant stays
    // on file.
    t.observe(granted({"b"}));
    EXPECT_EQ(load(file).granted, std::vector<std::string>{"b"});
}

TEST(ContinuityTracker, ConcurrentSavesLeaveTheLastOnDisk) {
    norvo_base::testing::TempDir dir;
    std::ostringstream errors;
    auto file = dir / "app-state.json";
    Tracker t(file, {}, "0.1.25", std::nullopt, errors);
    std::vector<std::thread> threads;
    for (std::uint32_t i = 1; i <= 100; ++i) {
        // `i` is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&t, i] { t.save_star(StarMemory{.days = i}); });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Whichever save came last in memory is what the file holds.
    EXPECT_EQ(load(file), t.saved());
    EXPECT_TRUE(load(file).star.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "app-state.json.tmp"));
    // One entry in the folder means no temporary file stayed behind under any name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ContinuityTracker, ALinkAtTheOldTemporaryNameIsNotWrittenThrough) {
    norvo_base::testing::TempDir dir;
    std::ostringstream errors;
    dir.write("victim", "precious");
    // Writing to a fixed temporary name would follow this link and overwrite `victim`.
    std::filesystem::create_symlink(dir / "victim", dir / "app-state.json.tmp");
    Tracker t(dir / "app-state.json", {}, "0.1.25", std::nullopt, errors);
    t.mark_onboarded();
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(*norvo_platform::sys::read_file(dir / "victim"), "precious");
    EXPECT_TRUE(load(dir / "app-state.json").onboarded);
}

TEST(ContinuityTracker, AFailedWriteIsReportedAndKeptInMemory) {
    norvo_base::testing::TempDir dir;
    std::ostringstream errors;
    // The config folder is a file: nothing can be created under it.
    auto blocker = dir.write("cfg", "");
    Tracker t(blocker / "app-state.json", {}, "0.1.25", std::nullopt, errors);
    t.mark_onboarded();
    EXPECT_TRUE(t.saved().onboarded);
    // rfind with position 0 tests for a prefix, so the text after the path is left open.
    EXPECT_EQ(
        errors.str().rfind("norvo-app: cannot save " + (blocker / "app-state.json").string(), 0),
        0u);
}

}  // namespace
}  // namespace norvo_app_host::continuity
