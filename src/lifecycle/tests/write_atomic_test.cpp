/*
 * Checks that write_atomic replaces a file as a whole: it creates the parent folder, and a failed
 * replacement changes nothing at the target and leaves no stray file beside it. Results are judged
 * from the disk, by reading files back and counting the folder's entries.
 */
#include "lifecycle/write_atomic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_lifecycle {
namespace {

TEST(WriteAtomicTest, CreatesTheFolderAndReplacesTheFileWhole) {
    norvo_base::testing::TempDir tmp;
    auto target = tmp / "LaunchAgents/job.plist";
    ASSERT_TRUE(write_atomic(target, "one"));
    ASSERT_TRUE(write_atomic(target, "two"));
    EXPECT_EQ(*norvo_platform::sys::read_file(target), "two");
    // One entry means that neither write left a temporary file next to job.plist.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WriteAtomicTest, RefusesABareNameAndFollowsNoPlantedLink) {
    auto bare = write_atomic("job.plist", "x");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(), "generated plist has no parent: job.plist");

    norvo_base::testing::TempDir tmp;
    // A regular file stands where the parent folder should be, so creating the folder fails.
    tmp.write("file", "");
    auto no_folder = write_atomic(tmp / "file/job.plist", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message,
              "create generated plist directory " + (tmp / "file").string());

    // A link at the name earlier writers used is neither followed nor removed.
    tmp.write("victim", "keep");
    auto planted = tmp / fmt::format(".job.plist.tmp-{}", ::getpid());
    std::filesystem::create_symlink(tmp / "victim", planted);
    ASSERT_TRUE(write_atomic(tmp / "job.plist", "x"));
    EXPECT_EQ(*norvo_platform::sys::read_file(tmp / "victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_EQ(*norvo_platform::sys::read_file(tmp / "job.plist"), "x");
}

TEST(WriteAtomicTest, AFileThatCannotReplaceTheTargetLeavesItAndNoTemporaryFile) {
    norvo_base::testing::TempDir tmp;
    // A folder with content cannot be replaced by a file, so the failure comes at the replacing
    // step. The single entry counted below is that folder, which shows that no temporary file
    // stayed behind.
    std::filesystem::create_directory(tmp / "job.plist");
    tmp.write("job.plist/keep", "");
    auto refused = write_atomic(tmp / "job.plist", "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("replace generated plist " +
                                                      (tmp / "job.plist").string() + ": "))
        << refused.error().display();
    EXPECT_TRUE(std::filesystem::exists(tmp / "job.plist/keep"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace norvo_lifecycle
