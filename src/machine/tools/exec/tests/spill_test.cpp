/*
 * Tests the names given to spill files and the pruning of the folder that holds them. The fixture
 * writes real files through `SpillFolder::create` and sets their times back, so that `prune` can
 * be called with a chosen time and size cap. One test leaves the pruning to `create` itself and
 * therefore works with the real clock.
 */
#include "machine/tools/exec/spill.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_machine::tools::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(SpillName, HoldsBothProcessesAndAFreshRandomToken) {
    auto const a = SpillFolder::file_name(12, 34, true);
    auto const b = SpillFolder::file_name(12, 34, true);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("12-34-")) << a;
    EXPECT_TRUE(a.ends_with(".stdout")) << a;
    // 6 characters of prefix, 32 hex digits and 7 of suffix: 45 in all.
    EXPECT_EQ(a.size(),
              std::string_view("12-34-").size() + 32 + std::string_view(".stdout").size());
    EXPECT_TRUE(SpillFolder::file_name(1, 2, false).ends_with(".stderr"));

    struct Case {
        std::string_view name;
        bool named;
    };

    // The false rows lack the token, are one digit short, use capitals, have a letter for the
    // second number, have no first number, end in another suffix, or have another shape
    // altogether.
    Case const cases[] = {
        {a, true},
        {"1-2-0123456789abcdef0123456789abcdef.stderr", true},
        // The names of the earlier form, which anyone could guess, and near misses.
        {"1-2.stdout", false},
        {"1-2-0123456789abcdef0123456789abcde.stdout", false},
        {"1-2-0123456789ABCDEF0123456789abcdef.stdout", false},
        {"1-x-0123456789abcdef0123456789abcdef.stdout", false},
        {"-2-0123456789abcdef0123456789abcdef.stdout", false},
        {"1-2-0123456789abcdef0123456789abcdef.stdin", false},
        {"norvo-open-files-1-2", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(SpillFolder::named_by_answer(c.name), c.named);
    }
}

class SpillPrune : public ::testing::Test {
protected:
    // A spill file of `bytes` bytes last written `age` before `now`.
    void put(std::string const& name, std::size_t bytes, Clock::duration age) {
        // `create` returns an open descriptor, which serves both the write and the change of
        // times.
        auto fd = NORVO_MUST(folder.create(name));
        std::string const data(bytes, 'x');
        ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(bytes));
        auto const at =
            std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
        // `futimens` takes the access time first and the modification time second; both get the
        // same value. It comes after the write, which would otherwise set the modification time to
        // the present.
        timespec const times[2] = {{at.count() / 1'000'000'000, at.count() % 1'000'000'000},
                                   {at.count() / 1'000'000'000, at.count() % 1'000'000'000}};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }

    bool kept(std::string const& name) const { return fs::exists(folder.path() / name); }

    // Declared before `folder`, which is built from its path.
    norvo_base::testing::TempDir tmp;
    SpillFolder folder{tmp.path(), ::geteuid()};
    // Far ahead of the clock, so that the prune `create` makes on its own sees nothing old.
    Clock::time_point now = Clock::now() + 10 * 24h;
};

TEST_F(SpillPrune, RemovesWhatIsADayOldThenTheOldestOverTheCap) {
    put("day-old", 10, 24h);
    put("older-than-a-day", 10, 30h);
    put("oldest-young", 400, 20h);
    put("middle", 400, 10h);
    put("newest", 400, 2h);
    put("in-use", 400, 10s);
    // A subfolder is no spill file and must outlive the prune.
    ASSERT_EQ(::mkdir((folder.path() / "a-folder").c_str(), 0700), 0);
    // The two old files go whatever the cap. Of the 1,600 bytes left, removing one file gives
    // 1,200, still over 900, and a second gives 800.
    auto const pruned = NORVO_MUST(folder.prune(now, 900));
    EXPECT_FALSE(kept("day-old"));
    EXPECT_FALSE(kept("older-than-a-day"));
    // 1,600 bytes are young; the two oldest go, and the cap is met at 800.
    EXPECT_FALSE(kept("oldest-young"));
    EXPECT_FALSE(kept("middle"));
    EXPECT_TRUE(kept("newest"));
    EXPECT_TRUE(kept("in-use"));
    EXPECT_TRUE(kept("a-folder"));
    EXPECT_EQ(pruned.files, 4u);
    // 10 + 10 for the old files and 400 + 400 for the two over the cap.
    EXPECT_EQ(pruned.bytes, 820u);
}

TEST_F(SpillPrune, NeverRemovesAFileStillBeingWrittenEvenOverTheCap) {
    put("a", 500, 30s);
    put("b", 500, 5s);
    // 1,000 bytes against a cap of 100, yet writes 30 and 5 seconds old protect both files.
    auto const pruned = NORVO_MUST(folder.prune(now, 100));
    EXPECT_EQ(pruned.files, 0u);
    EXPECT_TRUE(kept("a"));
    EXPECT_TRUE(kept("b"));
}

TEST_F(SpillPrune, ANewSpillPrunesTheFolderFirstAndKeepsRecentOnes) {
    // `create` is given no time of its own, so the ages have to be counted from the real present.
    now = Clock::now();
    put("stale", 10, 25h);
    put("recent", 10, 1h);
    auto fd = NORVO_MUST(folder.create(SpillFolder::file_name(1, 2, true)));
    EXPECT_FALSE(kept("stale"));
    EXPECT_TRUE(kept("recent"));
}

}  // namespace
}  // namespace norvo_machine::tools::exec
