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
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WriteAtomicTest, RefusesABareNameAndLeavesNoTemporaryBehind) {
    auto bare = write_atomic("job.plist", "x");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().display(), "generated plist has no parent: job.plist");

    norvo_base::testing::TempDir tmp;
    tmp.write("file", "");
    auto no_folder = write_atomic(tmp / "file/job.plist", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message,
              "create generated plist directory " + (tmp / "file").string());

    // A temporary name that is taken is not ours to remove.
    auto taken = tmp / fmt::format(".job.plist.tmp-{}", ::getpid());
    std::filesystem::create_directory(taken);
    auto refused = write_atomic(tmp / "job.plist", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "create temporary plist " + taken.string() + ": File exists (os error 17)");
    EXPECT_TRUE(std::filesystem::is_directory(taken));
    EXPECT_FALSE(std::filesystem::exists(tmp / "job.plist"));
}

}  // namespace
}  // namespace norvo_lifecycle
