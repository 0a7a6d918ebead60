/*
 * Exercises prune_dir on a real temporary folder whose files get chosen ages through their
 * modification times, then on a missing folder and an empty one.
 */
#include "computer/prune_dir.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void age(fs::path const& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(PruneDir, RemovesOldFilesThenTheOldestUntilTheSizeFits) {
    norvo_base::testing::TempDir dir;
    auto old = dir.write("old", "x");
    age(old, 41 * 24h);
    auto a = dir.write("a", std::string(100, 'a'));
    age(a, 3h);
    auto b = dir.write("b", std::string(100, 'b'));
    age(b, 2h);
    auto c = dir.write("c", std::string(100, 'c'));
    age(c, 1h);
    auto future = dir.write("future", std::string(10, 'f'));
    fs::last_write_time(future, fs::file_time_type::clock::now() + 24h);
    fs::create_directory(dir / "folder");
    age(dir / "folder", 50 * 24h);
    fs::create_symlink(a, dir / "link");

    // The bound equals what b, c and future hold together, 100 + 100 + 10 bytes, so this also
    // fixes that a total equal to the bound is accepted.
    ASSERT_TRUE(prune_dir(dir.path(), 30 * 24h, 210));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(a));  // oldest of the rest: 310 bytes were over the bound
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(fs::exists(c));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(dir / "folder"));
    // The link's target a is gone by now, so fs::exists would follow the link and say false;
    // is_symlink looks at the link itself.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(PruneDir, FailsOnlyWhenTheFolderCannotBeListed) {
    norvo_base::testing::TempDir dir;
    EXPECT_FALSE(prune_dir(dir / "missing", 1h, 0));
    EXPECT_TRUE(prune_dir(dir.path(), 1h, 0));
}

}  // namespace
}  // namespace norvo_computer
