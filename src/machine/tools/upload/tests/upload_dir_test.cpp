/*
 * Exercises the directory handle on temporary directories, using real links, pipes, modes and
 * locks. Results are judged by error kind, fixed text or errno, and then by what is left on disk,
 * since a refused call must not have changed anything. Several tests depend on order: they first
 * show the refusal, then alter the directory and show the same call succeed or fail differently.
 */
#include "machine/tools/upload/upload_dir.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::sys::upload {
namespace {

using norvo_base::testing::TempDir;

std::string why(IoError const& e) { return e.message(); }

std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(UploadDir, OpensByWalkingWithoutLinks) {
    TempDir t;
    std::filesystem::create_directories(t / "a/b");
    // link/b resolves to a real directory for ordinary path lookup, so only a walk that refuses
    // links will reject it.
    std::filesystem::create_directory_symlink(t / "a", t / "link");
    auto base = t.path().string();

    EXPECT_EQ(UploadDir::open("/", false)->path(), "/");
    for (auto const* bad : {"", "rel/x"}) {
        EXPECT_EQ(why(UploadDir::open(bad, false).error()), "upload directory must be absolute");
    }
    EXPECT_EQ(why(UploadDir::open(base + "/a/../b", false).error()),
              "upload paths cannot contain dot components");
    auto same = UploadDir::open(base + "/a/./b", false);
    ASSERT_TRUE(same) << why(same.error());
    // Repeated slashes at the front, in the middle and at the end must lead to the same directory,
    // which is shown by identity rather than by path text.
    auto doubled = UploadDir::open("/" + base + "//a//b/", false);
    ASSERT_TRUE(doubled) << why(doubled.error());
    EXPECT_EQ(*same->identity(), *doubled->identity());

    // Must run before the creating call, while a/x is still absent. The next call then has to make
    // two levels, x and y.
    EXPECT_EQ(UploadDir::open(base + "/a/x/y", false).error().kind, IoKind::not_found);
    auto made = UploadDir::open(base + "/a/x/y", true);
    ASSERT_TRUE(made);

    struct stat st {};

    ASSERT_EQ(::stat((t / "a/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    for (bool create : {false, true}) {
        auto through = UploadDir::open(base + "/link/b/new", create);
        ASSERT_FALSE(through);
        // Systems differ in which errno they give for opening a link as a directory without
        // following it, so both are accepted.
        EXPECT_TRUE(through.error().code == ELOOP || through.error().code == ENOTDIR);
    }
    // The walk stops at the link, so even the creating pass makes nothing behind it.
    EXPECT_FALSE(std::filesystem::exists(t / "a/b/new"));
}

TEST(UploadDir, NamesAreOneNormalComponent) {
    TempDir t;
    auto dir = *UploadDir::open(t.path(), false);
    for (auto const* bad : {"", ".", "..", "/", "a/b"}) {
        EXPECT_EQ(why(dir.create_file(bad).error()),
                  "upload entry must be one normal path component");
        EXPECT_EQ(why(dir.exists(bad).error()), "upload entry must be one normal path component");
        EXPECT_EQ(why(dir.remove_file(bad).error()),
                  "upload entry must be one normal path component");
    }
}

TEST(UploadDir, FilesEntriesAndBounds) {
    TempDir t;
    auto dir = *UploadDir::open(t.path(), false);
    std::filesystem::create_symlink(t / "nowhere", t / "dangling");
    // The link itself is an entry although its target is missing, so it exists, blocks creation
    // and is not a regular file.
    EXPECT_TRUE(*dir.exists("dangling"));
    EXPECT_EQ(dir.create_file("dangling").error().kind, IoKind::already_exists);
    EXPECT_FALSE(*dir.regular_file("dangling"));
    EXPECT_FALSE(*dir.exists("missing"));

    // A pipe with no writer would make an ordinary read-only open wait forever, so this also shows
    // that opening does not block.
    ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(why(dir.open_file("pipe", false).error()), "upload entry is not a regular file");

    auto f = dir.create_file("state");
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f->get(), "12345", 5), 5);
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
    EXPECT_EQ(*dir.read_private("state", 5), "12345");
    EXPECT_EQ(why(dir.read_private("state", 4).error()), "upload state exceeds its bounded size");
    ::fchmod(f->get(), 0640);
    // The mode is now 0640, and the one group-read bit is enough for a refusal.
    auto open = dir.read_private("state", 5);
    EXPECT_EQ(open.error().kind, IoKind::permission_denied);
    EXPECT_EQ(why(open.error()),
              "upload state must belong to this user and have private permissions");

    // Removing something absent counts as success, so cleanup can be repeated.
    EXPECT_TRUE(dir.remove_file("missing"));
    EXPECT_TRUE(dir.remove_dir("missing"));
    auto sub = dir.create_dir("sub");
    ASSERT_TRUE(sub);
    // The file keeps the directory from being empty, and removal is not recursive.
    ASSERT_TRUE(sub->create_file("x"));
    EXPECT_EQ(dir.remove_dir("sub").error().code, ENOTEMPTY);
}

TEST(UploadDir, PublishNeverReplaces) {
    TempDir t;
    auto dir = *UploadDir::open(t.path(), false);
    auto stage = *dir.create_dir("stage");
    // The name matters: publishing links the entry called data from the stage directory.
    auto data = *stage.create_file("data");
    ASSERT_EQ(::write(data.get(), "new", 3), 3);
    t.write("taken", "old");
    EXPECT_EQ(dir.publish_new("taken", stage).error().kind, IoKind::already_exists);
    EXPECT_EQ(read(t / "taken"), "old");
    ASSERT_TRUE(dir.publish_new("free", stage));
    auto published = *dir.open_file("free", false);
    // Equal identities show that publishing adds a second name for the same file instead of
    // copying it.
    EXPECT_EQ(*UploadIdentity::of_fd(published.get()), *UploadIdentity::of_fd(data.get()));
}

TEST(UploadDir, TheLockIsHeldPerOpenFileAndReused) {
    TempDir t;
    auto dir = *UploadDir::open(t.path(), false);
    auto first = dir.lock();
    ASSERT_TRUE(first);
    // The lock belongs to the open file, so a second open conflicts even within one process.
    auto second = dir.lock();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::would_block);
    // Closing the descriptor drops the lock but leaves the lock file, so the next call has to
    // reuse an existing file.
    first->reset();
    EXPECT_TRUE(dir.lock());
}

TEST(UploadDir, ReplaceAndUnchanged) {
    TempDir t;
    std::filesystem::create_directories(t / "u");
    auto dir = *UploadDir::open(t / "u", false);
    // A leftover from an interrupted replacement must not block the next one.
    t.write("u/index.next", "leftover");
    ASSERT_TRUE(dir.replace_index("{}"));
    EXPECT_EQ(read(t / "u/index.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(t / "u/index.next"));
    ASSERT_TRUE(dir.unchanged());

    // The handle still refers to the moved directory, so its inode stays in use and the new
    // directory at the old path must have a different identity.
    std::filesystem::rename(t / "u", t / "moved");
    EXPECT_EQ(dir.unchanged().error().kind, IoKind::not_found);
    std::filesystem::create_directories(t / "u");
    EXPECT_EQ(why(dir.unchanged().error()), "upload directory was replaced");
}

}  // namespace
}  // namespace norvo_machine::sys::upload
