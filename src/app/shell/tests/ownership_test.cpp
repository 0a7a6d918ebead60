/*
 * These tests drive signal_owner, executable_fingerprint, own_record and take_ownership against
 * real processes, lock files and sockets in temporary folders. Child supplies a live process to
 * signal, and RunningCopy plays the copy of the app that already holds the lock or answers on the
 * socket. In the ownership tests the fake copy is set up first, then take_ownership runs on the
 * test thread while the fake answers on its own. The server thread is joined before its counters
 * are read, because they are plain integers.
 */
#include "app/shell/ownership.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/shell/app_socket.hpp"
#include "base/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program; both posix_spawn calls pass it on, so the children
// inherit the test's environment.
extern char** environ;

namespace norvo_app::shell {
namespace {

using namespace std::chrono_literals;
using norvo_base::testing::TempDir;
using norvo_lifecycle::InstanceLock;
using norvo_lifecycle::LockMetadata;

// A child that sleeps until it is signalled; killed and reaped at the end.
class Child {
public:
    // The argument "600" makes a sleep binary run for ten minutes, far longer than the tests need,
    // so the child ends early only by a signal.
    explicit Child(std::string const& program) {
        char const* argv[] = {program.c_str(), "600", nullptr};
        // posix_spawn returns once the exec happened, so /proc shows the new program.
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr,
                                const_cast<char* const*>(argv), environ),
                  0);
    }

    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // With WNOHANG, waitpid returns 0 while the child exists and has not ended, so the check never
    // blocks.
    bool alive() const {
        int st = 0;
        return ::waitpid(pid_, &st, WNOHANG) == 0;
    }

    // Blocks until the child ends and returns the signal that killed it, or 0 if it exited by
    // itself.
    int wait_signal() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        // Once reaped, the pid may be given to an unrelated process, so the destructor must no
        // longer signal it.
        reaped_ = true;
        return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }

    // Reads the path the kernel reports, which can differ from the one spawned where /bin/sleep is
    // a symbolic link. Records compared with the process need this resolved path.
    std::filesystem::path exe() const { return std::filesystem::read_symlink(fmt_proc() + "/exe"); }

private:
    std::string fmt_proc() const { return "/proc/" + std::to_string(pid_); }

    pid_t pid_ = -1;
    bool reaped_ = false;
};

LockMetadata record(std::uint32_t pid, std::optional<std::filesystem::path> exe,
                    std::optional<std::string> fingerprint) {
    LockMetadata m;
    m.component = "gui";
    m.pid = pid;
    m.executable = std::move(exe);
    m.executable_fingerprint = std::move(fingerprint);
    return m;
}

// Starts from a holder and an own record that would be accepted, and spoils one condition per
// case. The accepted pair is tried last, on the same child, which shows that the refusals came
// from the spoiled condition and not from a process that could not be signalled.
TEST(SignalOwner, RefusesUnlessTheRecordsAndTheProcessAgree) {
    Child child("/bin/sleep");
    auto const exe = child.exe();
    auto const self = static_cast<std::uint32_t>(::getpid());
    auto const holder = record(child.pid(), exe, "1:1:1");
    auto const own = record(self, exe, "2:2:2");

    struct Case {
        char const* what;
        LockMetadata holder, own;
    };

    auto other_component = holder;
    other_component.component = "machine";
    Case const refused[] = {
        {"another component", other_component, own},
        {"our own pid", holder, record(child.pid(), exe, "2:2:2")},
        {"equal fingerprints", holder, record(self, exe, "1:1:1")},
        {"no holder fingerprint", record(child.pid(), exe, std::nullopt), own},
        {"no own executable", holder, record(self, std::nullopt, "2:2:2")},
        {"other paths", holder, record(self, "/usr/bin/other", "2:2:2")},
        // Both records agree, but the process at that pid runs another program.
        {"another program at the pid", record(child.pid(), "/usr/bin/true", "1:1:1"),
         record(self, "/usr/bin/true", "2:2:2")},
        {"pid zero", record(0, exe, "1:1:1"), own},
    };
    for (auto const& c : refused) {
        EXPECT_FALSE(signal_owner(c.holder, c.own, SIGTERM)) << c.what;
    }
    // A plain sleep dies of SIGTERM, so a child still running here is evidence that none of the
    // refused cases sent it.
    EXPECT_TRUE(child.alive());
    EXPECT_TRUE(signal_owner(holder, own, SIGTERM));
    EXPECT_EQ(child.wait_signal(), SIGTERM);
}

// Covers an update that swaps the program file under a running process. Linux then adds "
// (deleted)" to the /proc exe link, yet process_executable has to give the plain path, or the
// holder's record would no longer match.
TEST(SignalOwner, AReplacedProgramFileStillMatchesItsPath) {
    TempDir dir;
    auto const program = dir / "norvo-app";
    std::filesystem::copy_file("/bin/sleep", program);
    // The owner needs the execute bit for the spawn below to work.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    Child child(program.string());
    // Removing first gives the new copy its own inode while the child keeps running from the old
    // one; copy_file would also refuse to write over an existing file by default.
    std::filesystem::remove(program);
    std::filesystem::copy_file("/bin/sleep", program);

    auto fd = ::open(("/proc/" + std::to_string(child.pid())).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(process_executable(fd), program);
    ::close(fd);

    EXPECT_TRUE(signal_owner(record(child.pid(), program, "1:1:1"),
                             record(::getpid(), program, executable_fingerprint(program)),
                             SIGTERM));
    EXPECT_EQ(child.wait_signal(), SIGTERM);
}

// The fingerprint reads size:seconds:nanoseconds: five bytes stamped 1000 s and 42 ns give
// "5:1000:42". A time before the epoch, here -5 s, or a missing file gives no fingerprint at all.
TEST(ExecutableFingerprint, SizeSecondsAndNanoseconds) {
    TempDir dir;
    auto file = dir.write("exe", "12345");
    // utimensat takes the access time first and the modification time second; both are set alike.
    timespec times[2] = {{1000, 42}, {1000, 42}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(executable_fingerprint(file), "5:1000:42");
    timespec before[2] = {{-5, 0}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before, 0), 0);
    EXPECT_FALSE(executable_fingerprint(file));
    EXPECT_FALSE(executable_fingerprint(dir / "missing"));
}

TEST(OwnRecord, NamesTheSocketTheProfileAndTheFile) {
    TempDir dir;
    auto exe = dir.write("exe", "x");
    auto m = own_record(7, dir / "cfg", true, exe);
    EXPECT_EQ(m.component, "gui");
    EXPECT_EQ(m.endpoint, dir / "cfg" / "app.sock");
    EXPECT_EQ(m.profile, "isolated");
    EXPECT_EQ(m.executable_fingerprint, executable_fingerprint(exe));
    EXPECT_EQ(own_record(7, dir.path(), false, std::nullopt).profile, "production");
    EXPECT_FALSE(own_record(7, dir.path(), false, std::nullopt).executable_fingerprint);
}

// The running copy: serves `connections` requests on app.sock; its quit drops its lock.
struct RunningCopy : AppSocketSink {
    std::optional<InstanceLock> lock;
    // When false, quit is still counted and still answers true, but the lock stays held: a copy
    // that agrees to leave and does not.
    bool obey_replace = true;
    int shows = 0;
    int quits = 0;
    std::thread thread;

    bool show() override { return ++shows, true; }

    bool stage() override { return true; }

    // Runs on the server thread, so a test that lets it drop the lock must not touch the lock
    // itself until that thread is joined.
    bool quit() override {
        ++quits;
        if (obey_replace) {
            lock.reset();
        }
        return true;
    }

    std::optional<AppHealth> health() override { return std::nullopt; }

    // The socket is published before the thread starts, so a client can connect as soon as this
    // returns. The thread owns the listener and closes it when it ends. The count must match the
    // connections that really come: with one too many, accept waits on and the join hangs.
    void serve(std::filesystem::path const& config, int connections) {
        auto listener = publish_app_socket(config);
        ASSERT_TRUE(listener) << listener.error();
        thread = std::thread([this, fd = std::move(*listener), connections] {
            for (int i = 0; i < connections; ++i) {
                norvo_platform::UniqueFd c(::accept(fd.get(), nullptr, nullptr));
                serve_connection(c.get(), *this);
            }
        });
    }

    // Destroying a std::thread that is still joinable terminates the program; joining here also
    // keeps the members alive while the thread uses them.
    ~RunningCopy() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// The values are positional and follow the field order of HandOverTimes. The test of an ending
// holder adds three of these fields by name, so a change here also moves the moment its lock is
// let go.
HandOverTimes const quick{100ms, 150ms, 150ms, 150ms, 60s};

// Members are initialized in the order of declaration, so dir must stay first and config must come
// before lock_path.
struct OwnershipTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path config = dir / "cfg";
    std::filesystem::path lock_path = config / "gui.lock";
    std::filesystem::path exe = dir.write("norvo-app", "old");

    // Builds a record for the test process itself, then puts a chosen fingerprint in place of the
    // real one. The tests use "2:2:2" for the new copy and "1:1:1" for an older build of the same
    // file.
    LockMetadata mine(std::optional<std::string> fingerprint = "2:2:2") {
        auto m = own_record(::getpid(), config, true, exe);
        m.executable_fingerprint = std::move(fingerprint);
        return m;
    }
};

TEST_F(OwnershipTest, AFreeLockIsTakenAndRecordsUs) {
    auto own = mine();
    auto got = take_ownership(lock_path, own, "show", quick);
    ASSERT_TRUE(got.lock);
    EXPECT_EQ(norvo_lifecycle::read_metadata(lock_path), own);
}

// The socket is served but nobody holds the lock. The answer alone must make the newcomer step
// back with status 0.
TEST_F(OwnershipTest, ACopyAnsweringOnOurSocketWinsEvenWithTheLockFree) {
    RunningCopy running;
    running.serve(config, 1);
    ::testing::internal::CaptureStderr();
    auto got = take_ownership(lock_path, mine(), "show", quick);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "norvo-app: already running\n");
    running.thread.join();
    EXPECT_FALSE(got.lock);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(running.shows, 1);
    // The lock was given back.
    EXPECT_TRUE(InstanceLock::try_acquire(lock_path, mine()));
}

TEST_F(OwnershipTest, AnotherProgramHoldingTheLockIsGreetedNeverReplaced) {
    RunningCopy running;
    auto holder = mine();
    // Only the path differs from our record, which is enough to make the holder another program:
    // it gets the "ping" and no quit.
    holder.executable = dir / "elsewhere" / "norvo-app";
    running.lock = InstanceLock::try_acquire(lock_path, holder).value();
    running.serve(config, 1);
    ::testing::internal::CaptureStderr();
    auto got = take_ownership(lock_path, mine(), "ping", quick);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "norvo-app: already running\n");
    running.thread.join();
    EXPECT_FALSE(got.lock);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(running.shows, 0);
    EXPECT_EQ(running.quits, 0);
}

// Same path, different fingerprint: the holder is asked to quit, its sink drops the lock, and the
// newcomer's record replaces the old one.
TEST_F(OwnershipTest, AnOlderBuildOfTheSameFileLeavesOnReplace) {
    RunningCopy running;
    running.lock = InstanceLock::try_acquire(lock_path, mine("1:1:1")).value();
    // "replace", then the new owner's own greeting on its socket, which finds nobody.
    running.serve(config, 1);
    auto got = take_ownership(lock_path, mine(), "show", quick);
    running.thread.join();
    EXPECT_EQ(running.quits, 1);
    ASSERT_TRUE(got.lock);
    EXPECT_EQ(norvo_lifecycle::read_metadata(lock_path), mine());
}

TEST_F(OwnershipTest, AHolderThatStaysAndCannotBeSignalledIsGreeted) {
    RunningCopy running;
    running.obey_replace = false;
    // The holder's record names our own pid: no signal may go to it.
    running.lock = InstanceLock::try_acquire(lock_path, mine("1:1:1")).value();
    // Two connections: the replace request, which is counted but not obeyed, and then the "show"
    // greeting once the waits have run out.
    running.serve(config, 2);
    ::testing::internal::CaptureStderr();
    auto got = take_ownership(lock_path, mine(), "show", quick);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    running.thread.join();
    EXPECT_FALSE(got.lock);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(running.quits, 1);
    EXPECT_EQ(running.shows, 1);
}

TEST_F(OwnershipTest, AHolderAlreadyEndingIsWaitedForPastTheSignals) {
    // The holder's pid names a process that has ended (a zombie: no program in /proc), while
    // its lock is let go only after every wait of the signals has passed, as a large process
    // does while the kernel unmaps its memory.
    pid_t ended = -1;
    char const* argv[] = {"/bin/true", nullptr};
    ASSERT_EQ(
        ::posix_spawn(&ended, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ),
        0);
    siginfo_t info{};
    // WNOWAIT waits for the end without reaping, so the zombie keeps its pid and its /proc entry
    // until the waitpid below.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    auto holder = mine("1:1:1");
    holder.pid = static_cast<std::uint32_t>(ended);
    EXPECT_TRUE(norvo_lifecycle::holder_ending(holder));
    EXPECT_FALSE(norvo_lifecycle::holder_ending(mine()));
    RunningCopy running;
    // The quit must not free the lock in this test; only the letting_go thread does, after the
    // added waits.
    running.obey_replace = false;
    running.lock = InstanceLock::try_acquire(lock_path, holder).value();
    running.serve(config, 1);
    std::thread letting_go([&] {
        std::this_thread::sleep_for(quick.after_replace + quick.after_term + quick.after_kill);
        running.lock.reset();
    });
    auto got = take_ownership(lock_path, mine(), "show", quick);
    letting_go.join();
    running.thread.join();
    ::waitpid(ended, nullptr, 0);
    EXPECT_EQ(running.quits, 1);
    ASSERT_TRUE(got.lock);
    EXPECT_EQ(norvo_lifecycle::read_metadata(lock_path), mine());
}

TEST_F(OwnershipTest, ALockThatCannotBeOpenedIsAFailure) {
    // A directory at the lock's path cannot be opened as a lock file, which forces the error
    // without relying on permissions.
    std::filesystem::create_directories(lock_path);
    ::testing::internal::CaptureStderr();
    auto got = take_ownership(lock_path, mine(), "show", quick);
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(err.starts_with("norvo-app: cannot acquire GUI ownership: ")) << err;
}

}  // namespace
}  // namespace norvo_app::shell
