#include "lifecycle/instance_lock.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "lifecycle/tests/support/child.hpp"

namespace norvo_lifecycle {
namespace {

using norvo_base::testing::mode_of;
using norvo_base::testing::TempDir;
using test_support::Child;
using namespace std::chrono_literals;

LockMetadata service_record() {
    return {.component = "machine",
            .pid = static_cast<std::uint32_t>(::getpid()),
            .endpoint = "/c/control.sock",
            .config_dir = "/c",
            .profile = "production"};
}

std::string contents(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(InstanceLock, WritesTheRecordAsOneCompactLine) {
    TempDir dir;
    auto path = dir / "machine.lock";
    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(contents(path), norvo_json::encode(service_record()) + "\n");
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(lock->path(), path);
}

TEST(InstanceLock, ReplacesALeftOverRecordWhole) {
    TempDir dir;
    auto path = dir / "machine.lock";
    std::ofstream(path) << R"({"component":"machine","pid":1,"endpoint":"/a/much/longer/path",)"
                        << R"("config_dir":"/another/long/path","profile":"isolated"})" << '\n';
    LockMetadata mine{.component = "uninstall", .pid = 2};
    auto lock = InstanceLock::try_acquire(path, mine);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(contents(path),
              R"({"component":"uninstall","pid":2,"endpoint":null,"config_dir":null})"
              "\n");
}

TEST(InstanceLock, ASecondAcquireIsBusyAndNamesTheHolder) {
    TempDir dir;
    auto path = dir / "machine.lock";
    auto held = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(held);

    auto second = InstanceLock::try_acquire(path, {.component = "machine", .pid = 1});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, AcquireErrorKind::busy);
    EXPECT_EQ(second.error().holder, service_record());
    EXPECT_EQ(second.error().message(), "another process owns " + path.string() + " (machine pid " +
                                            std::to_string(::getpid()) + ")");
    // The loser does not touch the holder's record.
    EXPECT_EQ(read_metadata(path), service_record());
}

TEST(InstanceLock, BusyWithoutAReadableRecordNamesNoHolder) {
    TempDir dir;
    auto path = dir / "machine.lock";
    auto held = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(held);
    // The holder is caught between truncating and writing its record.
    for (std::string text : {"", R"({"component":"machine")"}) {
        SCOPED_TRACE(text);
        std::ofstream(path, std::ios::trunc) << text;
        auto second = InstanceLock::try_acquire(path, service_record());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, AcquireErrorKind::busy);
        EXPECT_EQ(second.error().holder, std::nullopt);
        EXPECT_EQ(second.error().message(), "another process owns " + path.string());
    }
}

TEST(InstanceLock, AnotherProcessIsBusyAndNamesItsPid) {
    TempDir dir;
    auto path = dir / "machine.lock";
    Child holder(NORVO_LOCK_HELPER, {"hold", path.string(), "machine"});
    ASSERT_EQ(holder.read_line(), "held");

    auto mine = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().message(), "another process owns " + path.string() + " (machine pid " +
                                          std::to_string(holder.pid()) + ")");

    // The lock ends with the process that held it.
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_TRUE(InstanceLock::try_acquire(path, service_record()));
}

TEST(InstanceLock, AnEndedHoldersChildIsWaitedOutUntilItLetsGo) {
    TempDir dir;
    auto path = dir / "machine.lock";
    // The child lets go after the second open of the file from here on.
    Child holder(NORVO_LOCK_HELPER, {"hold-past-exit", path.string(), "machine", "2"});
    ASSERT_EQ(holder.read_line(), "held");
    auto const ended = holder.pid();
    ASSERT_EQ(holder.wait_exit(), 0);

    auto plain = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "another process owns " + path.string() + " (machine pid " +
                                           std::to_string(ended) + ")");
    auto waited = InstanceLock::try_acquire_past_ended_holder(path, service_record(), 120s);
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_EQ(read_metadata(path), service_record());
}

TEST(InstanceLock, AnEndedHoldersChildThatKeepsTheLockIsBusyAfterTheGrace) {
    TempDir dir;
    auto path = dir / "machine.lock";
    Child holder(NORVO_LOCK_HELPER, {"hold-past-exit", path.string(), "machine", "0"});
    ASSERT_EQ(holder.read_line(), "held");
    auto const ended = holder.pid();
    ASSERT_EQ(holder.wait_exit(), 0);

    auto waited = InstanceLock::try_acquire_past_ended_holder(path, service_record(), 50ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, AcquireErrorKind::busy);
    ASSERT_TRUE(waited.error().holder);
    EXPECT_EQ(waited.error().holder->pid, static_cast<std::uint32_t>(ended));
}

TEST(InstanceLock, ALiveHolderIsBusyAtOnceWhateverTheGrace) {
    TempDir dir;
    auto path = dir / "machine.lock";
    Child holder(NORVO_LOCK_HELPER, {"hold", path.string(), "machine"});
    ASSERT_EQ(holder.read_line(), "held");
    // Waiting out a live holder would run into the test's time limit.
    auto mine = InstanceLock::try_acquire_past_ended_holder(path, service_record(), 24h);
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().kind, AcquireErrorKind::busy);
    EXPECT_EQ(holder.finish(), 0);
}

TEST(InstanceLock, ALockHeldHereIsBusyForAnotherProcess) {
    TempDir dir;
    auto path = dir / "gui.lock";
    auto held = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(held);
    Child other(NORVO_LOCK_HELPER, {"hold", path.string(), "gui"});
    EXPECT_EQ(other.read_line(), "another process owns " + path.string() + " (machine pid " +
                                     std::to_string(::getpid()) + ")");
}

TEST(InstanceLock, DroppingReleasesAtOnceAndKeepsTheRecord) {
    TempDir dir;
    auto path = dir / "machine.lock";
    LockMetadata probe{.component = "uninstall", .pid = 99};
    { ASSERT_TRUE(InstanceLock::try_acquire(path, probe)); }
    EXPECT_EQ(read_metadata(path), probe);
    EXPECT_TRUE(InstanceLock::try_acquire(path, service_record()));
}

TEST(InstanceLock, AChildProgramDoesNotInheritTheLock) {
    TempDir dir;
    auto path = dir / "machine.lock";
    std::optional<InstanceLock> held;
    {
        auto r = InstanceLock::try_acquire(path, service_record());
        ASSERT_TRUE(r);
        held.emplace(std::move(*r));
    }
    // A child that inherited the descriptor would keep the lock after we let it go.
    Child child(NORVO_LOCK_HELPER, {"wait"});
    held.reset();
    EXPECT_TRUE(InstanceLock::try_acquire(path, service_record()));
}

TEST(InstanceLock, TightensTheModeEvenWhenBusy) {
    TempDir dir;
    auto path = dir / "machine.lock";
    std::ofstream(path) << "";
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    auto held = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(held);
    EXPECT_EQ(mode_of(path), 0600);

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto second = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, AcquireErrorKind::busy);
    EXPECT_EQ(mode_of(path), 0600);
}

TEST(InstanceLock, CreatesAMissingFolderPrivateAndKeepsAnExistingOnesMode) {
    TempDir dir;
    auto fresh = dir / "new" / "config" / "machine.lock";
    ASSERT_TRUE(InstanceLock::try_acquire(fresh, service_record()));
    EXPECT_EQ(mode_of(dir / "new" / "config"), 0700);
    // Only the immediate parent is tightened.
    EXPECT_EQ(mode_of(dir / "new"), 0777 & ~0022);

    std::filesystem::create_directory(dir / "old");
    ASSERT_EQ(::chmod((dir / "old").c_str(), 0755), 0);
    ASSERT_TRUE(InstanceLock::try_acquire(dir / "old" / "machine.lock", service_record()));
    EXPECT_EQ(mode_of(dir / "old"), 0755);
}

TEST(InstanceLock, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
    TempDir dir;
    auto target = dir / "precious";
    std::ofstream(target) << "keep me";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    auto path = dir / "machine.lock";
    std::filesystem::create_symlink(target, path);

    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, AcquireErrorKind::io);
    EXPECT_EQ(lock.error().io.code, ELOOP);
    EXPECT_EQ(contents(target), "keep me");
    EXPECT_EQ(mode_of(target), 0644);
}

TEST(InstanceLock, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "folder");
    for (auto const* name : {"fifo", "folder"}) {
        SCOPED_TRACE(name);
        auto path = dir / name;
        auto lock = InstanceLock::try_acquire(path, service_record());
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().kind, AcquireErrorKind::io);
        EXPECT_TRUE(lock.error().message().starts_with(path.string() + ": "))
            << lock.error().message();
    }
    EXPECT_EQ(mode_of(dir / "fifo"), 0644);
}

TEST(InstanceLock, RefusesAFileOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    TempDir dir;
    auto path = dir / "machine.lock";
    std::ofstream(path) << "theirs";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);

    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, AcquireErrorKind::io);
    EXPECT_EQ(lock.error().io.code, EPERM);
    EXPECT_EQ(contents(path), "theirs");
    EXPECT_EQ(mode_of(path), 0644);
}

TEST(InstanceLock, RefusesAHardLinkAndLeavesTheOtherNameAlone) {
    TempDir dir;
    auto target = dir / "precious";
    std::ofstream(target) << "keep me";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "c");
    auto path = dir / "c" / "machine.lock";
    std::filesystem::create_hard_link(target, path);

    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, AcquireErrorKind::io);
    EXPECT_EQ(lock.error().io.code, EMLINK);
    EXPECT_EQ(contents(target), "keep me");
    EXPECT_EQ(mode_of(target), 0644);
}

TEST(InstanceLock, TakesTheFileOfTheFoldersOwnerAsUnderSudo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    // The person's own service left the lock in their folder; root acts for them.
    TempDir dir;
    auto folder = dir / "person";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
    auto path = folder / "gui.lock";
    std::ofstream(path) << "left over";
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);

    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(mode_of(path), 0600);

    struct stat st {};

    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);

    // A lock root makes there, or made on an earlier run, becomes the person's too.
    auto made = folder / "machine.json.lock";
    {
        auto first = InstanceLock::try_acquire(made, service_record());
        ASSERT_TRUE(first) << first.error().message();
    }
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    ASSERT_EQ(::chown(made.c_str(), 0, 0), 0);
    ASSERT_TRUE(InstanceLock::try_acquire(made, service_record()));
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);

    // A third user's file in that folder is still refused.
    auto third = folder / "machine.lock";
    std::ofstream(third) << "theirs";
    ASSERT_EQ(::chown(third.c_str(), 5555, 5555), 0);
    auto refused = InstanceLock::try_acquire(third, service_record());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io.code, EPERM);
    EXPECT_EQ(contents(third), "theirs");
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnIoErrorNamingTheLockFile) {
    TempDir dir;
    std::ofstream(dir / "file") << "";
    auto path = dir / "file" / "machine.lock";
    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, AcquireErrorKind::io);
    EXPECT_EQ(lock.error().path, path);
    EXPECT_TRUE(lock.error().message().starts_with(path.string() + ": mkdir "))
        << lock.error().message();
}

TEST(InstanceLock, ARecordThatCannotBeWrittenReleasesTheLock) {
    TempDir dir;
    auto path = dir / "machine.lock";
    LockMetadata bad{.component = "machine", .pid = 1, .config_dir = "/c/\xff"};
    auto lock = InstanceLock::try_acquire(path, bad);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, AcquireErrorKind::io);
    EXPECT_EQ(lock.error().io.code, EILSEQ);
    EXPECT_TRUE(InstanceLock::try_acquire(path, service_record()));
}

TEST(InstanceLock, WriteMetadataLeavesTheFileAloneWhenAPathIsNotUtf8) {
    TempDir dir;
    auto path = dir / "gui.lock";
    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(lock);
    auto r = lock->write_metadata({.component = "gui", .pid = 1, .executable = "/a\xc3"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EILSEQ);
    EXPECT_EQ(read_metadata(path), service_record());

    LockMetadata next{.component = "gui", .pid = 1, .executable = "/caf\xc3\xa9"};
    ASSERT_TRUE(lock->write_metadata(next));
    EXPECT_EQ(read_metadata(path), next);
}

TEST(InstanceLock, ARecordShorterThanTheOneBeforeLeavesNothingOfItBehind) {
    TempDir dir;
    auto path = dir / "machine.lock";
    {
        auto longer = service_record();
        longer.config_dir = "/" + std::string(300, 'c');
        ASSERT_TRUE(InstanceLock::try_acquire(path, longer));
    }
    auto lock = InstanceLock::try_acquire(path, service_record());
    ASSERT_TRUE(lock);
    EXPECT_EQ(contents(path), norvo_json::encode(service_record()) + "\n");
}

TEST(EnsureParent, SucceedsForAPathWithoutAFolder) {
    EXPECT_TRUE(ensure_parent("machine.lock"));
    EXPECT_TRUE(ensure_parent("/"));
}

}  // namespace
}  // namespace norvo_lifecycle
