/*
 * Tests the wrappers that ask the host about executables, home folders, resolved paths and system
 * names. Answers are compared with what the system gives by another route, such as
 * `/proc/self/exe` or `gethostname`, so the tests do not depend on a particular machine.
 */
#include "platform/sys_host.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

// POSIX leaves it to the program to declare `environ`; it is passed on to the spawned child below.
extern char** environ;

namespace norvo_platform::sys {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

TEST(ExecutablePathTest, NamesThisProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe"));
}

TEST(ExecutablePathTest, RemovedExecutableKeepsItsStartingPath) {
    TempDir tmp;
    auto const copy = tmp.path() / "sleeper";
    // A private copy, because the test deletes the executable while it is running.
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);

    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    // Linux adds ` (deleted)` to the `/proc/<pid>/exe` link of a removed program, yet the path
    // expected below is the plain one it was started from.
    fs::remove(copy);

    // The result is checked only after the child has been killed and reaped, since a failing
    // `ASSERT` would return first and leave it running.
    auto path = executable_path(pid);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, copy);
}

TEST(UserHomeTest, KnownUserHasAnAbsoluteHome) {
    auto home = user_home(::getuid());
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_TRUE(home->is_absolute());
}

TEST(UserHomeTest, UnknownUserHasNone) {
    // The number fits in a 32-bit `uid_t` (at most 4294967295) but is far above the ids normally
    // given out.
    auto home = user_home(4'000'000'000u);
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().code, ENOENT);
}

TEST(RealpathTest, ResolvesLinksAndRelativeParts) {
    TempDir tmp;
    auto const file = tmp.write("a/file", "");
    fs::create_directories(tmp.path() / "b");
    fs::create_symlink(file, tmp.path() / "b" / "link");

    auto resolved = realpath(tmp.path() / "b" / ".." / "b" / "link");

    ASSERT_TRUE(resolved) << resolved.error().message();
    // Compared with the canonical path, as the temporary folder may itself lie behind a link.
    EXPECT_EQ(*resolved, fs::canonical(file));
    EXPECT_FALSE(realpath(tmp.path() / "missing"));
}

TEST(UnameTest, NodeIsTheHostName) {
    auto names = uname();
    ASSERT_TRUE(names) << names.error().message();
    char node[256] = {};
    ASSERT_EQ(::gethostname(node, sizeof node), 0);
    EXPECT_EQ(names->node, node);
    EXPECT_FALSE(names->machine.empty());
}

}  // namespace
}  // namespace norvo_platform::sys
