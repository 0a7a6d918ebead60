#include "updater/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "updater/tests/support/installation.hpp"

namespace norvo_updater {
namespace {

TEST(UpdaterProcessProbe, TellsLiveEndedAndZombieProcessesApart) {
    EXPECT_EQ(process_is_alive(0), false);
    EXPECT_EQ(process_is_alive(static_cast<std::uint32_t>(::getpid())), true);

    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Not yet waited for: a zombie, which has ended.
    for (int i = 0; i < 500; ++i) {
        auto text = testing::read_text("/proc/" + std::to_string(child) + "/stat");
        if (text.find(") Z") != std::string::npos) {
            break;
        }
        ::usleep(2000);
    }
    EXPECT_EQ(process_is_alive(static_cast<std::uint32_t>(child)), false);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Reaped: gone.
    EXPECT_EQ(process_is_alive(static_cast<std::uint32_t>(child)), false);
}

TEST(UpdaterPrivateWrite, WritesOnceWithTheModeAndNeverReplaces) {
    norvo_base::testing::TempDir dir;
    auto const path = dir / ".tx1-updater.plist";
    ASSERT_TRUE(write_private_atomic(path, "one", 0644));
    EXPECT_EQ(testing::read_text(path), "one");

    struct stat st {};

    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto again = write_private_atomic(path, "two", 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "refusing to overwrite an existing launch declaration: " + path.string());
    EXPECT_EQ(testing::read_text(path), "one");
    // No temporary file is left.
    int files = 0;
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(UpdaterPrivateWrite, AFailedWriteLeavesNoTemporaryFile) {
    auto missing = std::filesystem::path("/nonexistent-folder-for-updater-test/x.plist");
    auto r = write_private_atomic(missing, "x", 0600);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("create launch declaration temp file"), std::string::npos);
}

TEST(UpdaterUid, IsTheRealUser) { EXPECT_EQ(current_uid(), ::getuid()); }

}  // namespace
}  // namespace norvo_updater
