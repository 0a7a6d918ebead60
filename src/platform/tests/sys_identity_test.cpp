/*
 * Tests `sys::lidentity`, which gives the device, inode and size of a path without following a
 * link at its end. The values are checked against a direct `lstat`, then used to tell a replaced
 * file from the one before it, and last the error for a missing path is checked.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_platform {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

struct stat lstat_of(fs::path const& path) {
    // Zeroed first, because a failed `EXPECT` does not stop the function and the struct is
    // returned either way.
    struct stat st {};

    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(FileIdentity, IsWhatLstatSaysOfThePathItself) {
    TempDir dir;
    std::ofstream(dir / "file") << "twelve bytes";
    fs::create_directory(dir / "folder");
    // The link has its own inode, and its size is the length of the path it holds, not the file's
    // 12 bytes. The hard link, in contrast, shares the file's inode.
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_hard_link(dir / "file", dir / "second name");
    for (auto const* name : {"file", "folder", "link", "second name"}) {
        SCOPED_TRACE(name);
        auto const st = lstat_of(dir / name);
        auto id = sys::lidentity(dir / name);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->dev, st.st_dev);
        EXPECT_EQ(id->ino, st.st_ino);
        EXPECT_EQ(id->size, st.st_size);
    }
}

TEST(FileIdentity, TellsAFileRenamedIntoThePlaceApart) {
    TempDir dir;
    std::ofstream(dir / "day.jsonl") << "old\n";
    auto const before = sys::lidentity(dir / "day.jsonl");
    ASSERT_TRUE(before);
    // The new file is created while the old one still exists, so the two cannot have the same
    // inode number; removing the old one first could let the number be reused.
    std::ofstream(dir / "day.jsonl.new") << "new\n";
    fs::rename(dir / "day.jsonl.new", dir / "day.jsonl");
    auto const after = sys::lidentity(dir / "day.jsonl");
    ASSERT_TRUE(after);
    EXPECT_NE(after->ino, before->ino);
    // Both contents are 4 bytes long, so the size alone would not show the change.
    EXPECT_EQ(after->size, 4);
}

TEST(FileIdentity, OfAMissingPathIsItsError) {
    TempDir dir;
    auto id = sys::lidentity(dir / "gone");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, ENOENT);
    EXPECT_EQ(id.error().path, (dir / "gone").string());
}

}  // namespace
}  // namespace norvo_platform
