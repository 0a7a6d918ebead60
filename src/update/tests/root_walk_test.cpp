/*
 * Runs the folder walks against a real directory tree that SetUp builds, with entries owned by
 * root and by a second uid, and checks where each walk ends or why it is refused. walk_from_root
 * and walk_beneath are driven by tables of WalkCase rows, while walk_existing gets two direct
 * calls. The ownership cases need lchown to another uid, so without root the fixture skips the
 * tests.
 */
#include "update/root_walk.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvo_update;

// The tests need a uid that differs from 0. lchown takes the bare number, so no such account has
// to exist.
constexpr uid_t other_user = 65534;

// Folders, files and links of root's and of another user's, as a root walk meets them.
class RootWalk : public ::testing::Test {
protected:
    // After GTEST_SKIP here gtest doesn't run the test body, so the tests may rely on the whole
    // tree being there.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the owner rule applies only to root";
        }
        fs::create_directories(d() / "root" / "sub");
        std::ofstream(d() / "root" / "sub" / "file") << "x";
        fs::create_directories(d() / "user");
        std::ofstream(d() / "user" / "in") << "x";
        // The file "in" stays root's and its folder changes hands, so a refusal of user/in can
        // come from the folder alone.
        own(d() / "user");
        fs::create_symlink(d() / "root", d() / "rootlink");
        fs::create_symlink(d() / "root" / "sub", d() / "root" / "userlink");
        own(d() / "root" / "userlink");
        // A relative link is resolved from the folder that holds it: "sub" gives root/sub, and
        // "../root/sub" climbs to d() and comes back down to the same place.
        fs::create_symlink("sub", d() / "root" / "rel");
        fs::create_symlink("../root/sub", d() / "root" / "up");
        // The link names itself, so following it never ends and the walk has to give up with the
        // system's link limit error.
        fs::create_symlink(d() / "loop", d() / "loop");
        fs::create_directories(d() / "open" / "x");
        // Set explicitly because the umask would trim the mode at creation. The two folders differ
        // in the sticky bit, which stops users from renaming or deleting entries they don't own;
        // that is why sticky/y is accepted and open/x refused.
        fs::permissions(d() / "open", fs::perms(0777));
        fs::create_directories(d() / "sticky" / "y");
        fs::permissions(d() / "sticky", fs::perms(01777));
    }

    fs::path d() const { return dir_.path(); }

    // lchown changes a link itself; chown would follow userlink and give root/sub away instead.
    // ASSERT_EQ returns from this helper, not from its caller.
    static void own(fs::path const& p) { ASSERT_EQ(::lchown(p.c_str(), other_user, 0), 0); }

    norvo_base::testing::TempDir dir_;
};

// One row of a walk table. An empty refusal means the walk must succeed and real is compared;
// otherwise real is ignored. In the walk_beneath test path and real are relative to the folder g,
// while "{d}" is still the fixture folder.
struct WalkCase {
    std::string path;     // under the fixture folder
    std::string real;     // where it leads, when it does
    std::string refusal;  // else what the refusal says, "{d}" standing for the folder
};

TEST_F(RootWalk, FollowsOnlyRootsLinksThroughRootsFolders) {
    for (auto const& c : std::vector<WalkCase>{
             {"root/sub/file", "root/sub/file", ""},
             {"rootlink/sub/file", "root/sub/file", ""},
             {"root/rel/file", "root/sub/file", ""},
             {"root/up/file", "root/sub/file", ""},
             {"sticky/y", "sticky/y", ""},
             // A link at the end is the entry itself.
             {"root/rel", "root/rel", ""},
             {"user/in", "", "t can be changed by another user: {d}/user"},
             {"root/userlink/file", "", "t can be changed by another user: {d}/root/userlink"},
             {"rootlink/userlink/file", "", "t can be changed by another user: {d}/root/userlink"},
             {"open/x", "", "t can be changed by another user: {d}/open"},
             {"loop/x", "", "Too many levels of symbolic links"},
             {"root/none/x", "", "No such file or directory"}}) {
        SCOPED_TRACE(c.path);
        auto walked = walk_from_root("t", d() / c.path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(walked) << walked.error().message();
            // The result has its links resolved but d() is used as it stands, so the temporary
            // folder's own path must hold no links for the two to match.
            EXPECT_EQ(walked->real, d() / c.real);

            struct stat seen {};

            // Looks the entry up again through the returned folder and name, proving that they
            // lead to what st describes. AT_SYMLINK_NOFOLLOW matters for root/rel, where following
            // would give the inode of root/sub.
            ASSERT_EQ(
                ::fstatat(walked->folder.get(), walked->name.c_str(), &seen, AT_SYMLINK_NOFOLLOW),
                0);
            EXPECT_EQ(seen.st_ino, walked->st.st_ino);
        } else {
            ASSERT_FALSE(walked);
            auto want = c.refusal;
            // The rows with a system error text hold no "{d}", so the search may find nothing. The
            // message is searched rather than compared because that text is just a part of it.
            if (auto at = want.find("{d}"); at != std::string::npos) {
                want.replace(at, 3, d().string());
            }
            EXPECT_NE(walked.error().message().find(want), std::string::npos)
                << walked.error().message();
        }
    }
}

// rootlink/sub/a/b splits into the existing root/sub, with the link resolved, and the missing
// names a and b in order. A missing name under another user's folder is still refused for the
// folder's owner.
TEST_F(RootWalk, StopsWhereTheFirstNameIsMissing) {
    auto walked = walk_existing("t", d() / "rootlink" / "sub" / "a" / "b");
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(walked->reached.real, d() / "root" / "sub");
    EXPECT_TRUE(S_ISDIR(walked->reached.st.st_mode));
    EXPECT_EQ(walked->missing, (std::vector<std::string>{"a", "b"}));

    auto refused = walk_existing("t", d() / "user" / "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "t can be changed by another user: " + (d() / "user").string());
}

// Unlike walk_from_root, this walk follows a link at the very end too: bin/back yields the regular
// file bin/health, and dangling is an error.
TEST_F(RootWalk, InsideAFolderFollowsOnlyLinksThatStayInside) {
    auto const g = d() / "g";
    fs::create_directories(g / "bin");
    std::ofstream(g / "bin" / "health") << "x";
    fs::create_symlink("bin", g / "rel");
    fs::create_symlink("../bin/health", g / "bin" / "back");
    // Refused although it points inside g, because its target is absolute.
    fs::create_symlink(g / "bin", g / "abs");
    fs::create_symlink("../..", g / "out");
    // From g this goes to bin, back to g, up to d() and down again to g/bin. It ends inside, but
    // passing through d() is enough for a refusal.
    fs::create_symlink("bin/../../g/bin", g / "roundabout");
    fs::create_symlink("nothing", g / "dangling");
    fs::create_symlink("bin", g / "foreign");
    own(g / "foreign");
    auto top = ::open(g.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    // Every case below starts from this one descriptor, so it has to stay open until the loop is
    // over.
    norvo_platform::UniqueFd held(top);

    for (auto const& c : std::vector<WalkCase>{
             {"rel/health", "bin/health", ""},
             {"bin/back", "bin/health", ""},
             {"bin/health", "bin/health", ""},
             {"abs/health", "", "t holds a link that leads out of it: {d}/g/abs"},
             {"out", "", "t holds a link that leads out of it: {d}/g/out"},
             {"roundabout/health", "", "t holds a link that leads out of it: {d}/g/roundabout"},
             {"dangling", "", "t holds a link that leads nowhere: {d}/g/dangling"},
             {"foreign/health", "", "t can be changed by another user: {d}/g/foreign"}}) {
        SCOPED_TRACE(c.path);
        auto walked = walk_beneath("t", {OpenFolder{.fd = top, .path = g}}, c.path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(walked) << walked.error().message();
            EXPECT_EQ(walked->real, g / c.real);
            EXPECT_TRUE(S_ISREG(walked->st.st_mode));
        } else {
            ASSERT_FALSE(walked);
            auto want = c.refusal;
            // Each refusal in this table must contain "{d}", since replace throws when find
            // returns npos.
            want.replace(want.find("{d}"), 3, d().string());
            EXPECT_EQ(walked.error().text, want);
        }
    }
}

}  // namespace
