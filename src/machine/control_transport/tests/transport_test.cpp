/*
 * Exercises the control socket from the file on disk up to the frames, mostly against real
 * sockets, processes and threads. The bind tests look at what is left in the folder after success,
 * refusal and injected faults. The peer tests connect first and accept afterwards on the same
 * io_context, then change one fact at a time to see the app mark disappear. The stream tests run a
 * second thread against a socket pair, and the message tests compare exact bytes. Tests that fork
 * or start threads have to reap or join them before they return.
 */
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/thread_sleeps.hpp"
#include "json/codec.hpp"
#include "json/sorted_writer.hpp"
#include "machine/control_transport/accept.hpp"
#include "machine/control_transport/bind.hpp"
#include "machine/control_transport/blocking_stream.hpp"
#include "machine/control_transport/messages.hpp"
#include "machine/control_transport/peer.hpp"
#include "platform/sys_stream.hpp"

namespace norvo_machine::control_transport {
namespace {

namespace net = boost::asio;
namespace sys = norvo_platform::sys;
using norvo_base::testing::mode_of;
using norvo_base::testing::names_in;
using norvo_base::testing::sleeps_of;
using norvo_base::testing::sleeps_soon;
using norvo_base::testing::slept_again;

// lstat does not follow links, so a symbolic link to a socket does not pass for a socket.
bool is_socket_file(std::filesystem::path const& p) {
    struct stat st {};

    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Each test gets a fresh folder and context. The context only lends its executor to bind; these
// tests never run it.
class BindTest : public ::testing::Test {
protected:
    norvo_base::testing::TempDir dir;
    net::io_context io;
};

TEST_F(BindTest, APathOf101BytesIsRefusedAnd100Pass) {
    // The temporary name is at most ".t" plus two base-36 numbers: keep its folder short.
    auto base = dir.path().string() + "/";
    // Pads the name so that the whole path has exactly `total` bytes. The folder's own path must
    // be shorter than that, or the unsigned subtraction wraps.
    auto name_for = [&](std::size_t total) { return base + std::string(total - base.size(), 's'); };
    auto too_long = control_transport::bind(name_for(101), io.get_executor());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text, "socket path is too long for a Unix socket: " + name_for(101));
    auto short_dir = std::filesystem::path("/tmp") / ("n" + std::to_string(::getpid()));
    std::filesystem::create_directory(short_dir);
    // For a folder such as "/tmp/n1234" (10 bytes) this appends a slash and 89 letters, which
    // makes 100 bytes.
    auto path = short_dir.string() + "/" + std::string(100 - short_dir.string().size() - 1, 's');
    auto fits = control_transport::bind(path, io.get_executor());
    EXPECT_TRUE(fits) << fits.error().text;
    std::filesystem::remove_all(short_dir);
}

TEST_F(BindTest, ALiveListenersFileIsKept) {
    auto path = dir / "control.sock";
    auto first = control_transport::bind(path, io.get_executor());
    ASSERT_TRUE(first);

    struct stat before {};

    ::lstat(path.c_str(), &before);
    auto second = control_transport::bind(path, io.get_executor());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "another program already listens on " + path.string());

    struct stat after {};

    ::lstat(path.c_str(), &after);
    // The same inode shows that the refused bind did not unlink the live listener's file or rename
    // a new one over it.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(BindTest, AStaleSocketOrARegularFileIsReplacedPrivately) {
    for (bool regular : {false, true}) {
        SCOPED_TRACE(regular ? "regular file" : "stale socket");
        auto folder = dir / (regular ? "r" : "s");
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
        auto path = folder / "control.sock";
        if (regular) {
            std::ofstream(path) << "x";
        } else {
            // Closing a bound socket does not remove its file, so when fd leaves this block the
            // name stays behind with nobody listening on it.
            auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_TRUE(sys::bind_unix(fd->get(), path.native()));
        }
        auto listener = control_transport::bind(path, io.get_executor());
        ASSERT_TRUE(listener) << listener.error().text;
        EXPECT_TRUE(is_socket_file(path));
        EXPECT_EQ(mode_of(path), 0600);
        // The folder began as 0755, so this shows that bind also tightens a folder that already
        // exists.
        EXPECT_EQ(mode_of(folder), 0700);
        // A single name means that the temporary socket was renamed into place and not left beside
        // the final one.
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"control.sock"});
    }
}

TEST_F(BindTest, ASymlinkedFolderIsRefused) {
    auto real = dir / "real";
    std::filesystem::create_directory(real);
    ::chmod(real.c_str(), 0755);
    std::filesystem::create_directory_symlink(real, dir / "link");
    auto refused = control_transport::bind(dir / "link" / "control.sock", io.get_executor());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the socket folder " + (dir / "link").string() +
                                        " is a symbolic link: use the real folder");
    // The real folder keeps its mode: the refusal comes before anything is changed through the
    // link.
    EXPECT_EQ(mode_of(real), 0755);
}

TEST_F(BindTest, APathWithoutAFolderIsRefused) {
    auto refused = control_transport::bind("control.sock", io.get_executor());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the socket has no folder");
}

// Makes one chosen step of bind fail: 8 fails the chmod and 9 the rename. Other steps run for
// real, so a real socket file exists by the time the fault strikes.
class FailingSteps final : public BindSteps {
public:
    explicit FailingSteps(int step) : step_(step) {}

    sys::Result<void> chmod(std::filesystem::path const& p, mode_t m) override {
        if (step_ == 8) {
            return std::unexpected(sys::Error::from_errno("chmod", EPERM, p.string()));
        }
        return BindSteps::chmod(p, m);
    }

    sys::Result<void> rename(std::filesystem::path const& a,
                             std::filesystem::path const& b) override {
        if (step_ == 9) {
            return std::unexpected(sys::Error::from_errno("rename", EXDEV, a.string()));
        }
        return BindSteps::rename(a, b);
    }

private:
    int step_;
};

TEST_F(BindTest, FaultsAfterTheBindLeaveNoTemporaryFile) {
    for (int step : {8, 9}) {
        SCOPED_TRACE(step);
        // Each step has its own folder, so what one fault leaves behind cannot be taken for the
        // other's.
        auto folder = dir / std::to_string(step);
        FailingSteps steps(step);
        auto r = control_transport::bind(folder / "control.sock", io.get_executor(), steps);
        ASSERT_FALSE(r);
        EXPECT_TRUE(names_in(folder).empty());
    }
}

// Swaps the bound socket for a link to `victim` just before its mode is set.
class PlantingSteps final : public BindSteps {
public:
    explicit PlantingSteps(std::filesystem::path victim) : victim_(std::move(victim)) {}

    sys::Result<void> chmod(std::filesystem::path const& p, mode_t m) override {
        std::filesystem::remove(p);
        std::filesystem::create_symlink(victim_, p);
        // The real step now runs on the planted link. A chmod that follows links would give the
        // victim the mode m.
        return BindSteps::chmod(p, m);
    }

private:
    std::filesystem::path victim_;
};

TEST_F(BindTest, ALinkSwappedInForTheBoundSocketIsRefusedAndItsTargetKeepsItsMode) {
    auto victim = dir / "victim";
    std::ofstream(victim) << "x";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    auto folder = dir / "socks";
    PlantingSteps steps(victim);
    auto r = control_transport::bind(folder / "control.sock", io.get_executor(), steps);
    ASSERT_FALSE(r);
    // 0644 is not the mode bind gives its socket (0600), so a chmod that reached the victim would
    // show here.
    EXPECT_EQ(mode_of(victim), 0644);
    EXPECT_TRUE(names_in(folder).empty());
}

TEST(PeerTest, OnlyReadCredentialsOfOurOwnUserPass) {
    struct Case {
        std::optional<Credentials> peer;
        uid_t self;
        bool admitted;
    };

    // The match is exact in both directions: a root peer is refused by user 1000, and user 1000 is
    // refused by root. Credentials that could not be read are refused as well.
    std::vector<Case> cases{{Credentials{1, 1000}, 1000, true},
                            {Credentials{1, 1001}, 1000, false},
                            {Credentials{1, 0}, 1000, false},
                            {Credentials{1, 1000}, 0, false},
                            {std::nullopt, 1000, false}};
    for (auto const& c : cases) {
        EXPECT_EQ(same_user(c.peer, c.self), c.admitted);
    }
}

TEST(PeerTest, APeerOfAnotherUserIsClosedWithoutAByte) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    norvo_base::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    net::io_context io;
    auto path = dir / "control.sock";
    auto listener = control_transport::bind(path, io.get_executor());
    ASSERT_TRUE(listener);
    // Let the other user reach the socket.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    // The socket already listens, so the child's connect completes through the backlog even before
    // the parent accepts.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after setuid the process is no longer root and may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The struct starts zeroed and one byte less than its size is copied, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::_exit(4);
        }
        // The read blocks until the server closes. Only an end without data gives exit code 0;
        // codes 3, 4 and 5 tell which step went wrong.
        char byte;
        ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 5);
    }
    auto outcome = net::co_spawn(io, accept(*listener), net::use_future);
    // Returns once the coroutine has finished, so get() below does not wait.
    io.run();
    EXPECT_TRUE(std::holds_alternative<Refused>(outcome.get()));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PeerTest, OurOwnConnectionIsAcceptedWithItsToken) {
    norvo_base::testing::TempDir dir;
    net::io_context io;
    auto listener = control_transport::bind(dir / "control.sock", io.get_executor());
    ASSERT_TRUE(listener);
    // Connecting before accepting works in one thread because the connection waits in the
    // listener's backlog.
    auto client = BlockingStream::connect(dir / "control.sock");
    ASSERT_TRUE(client);
    auto outcome = net::co_spawn(io, accept(*listener), net::use_future);
    io.run();
    auto got = outcome.get();
    ASSERT_TRUE(std::holds_alternative<Accepted>(got));
    auto& accepted = std::get<Accepted>(got);
    EXPECT_EQ(accepted.facts.uid, ::geteuid());
    EXPECT_EQ(accepted.facts.transport, "socket");
    ASSERT_TRUE(accepted.peer);
    EXPECT_EQ(accepted.peer->token.pid, ::getpid());
    // The test process is its own peer, so its own executable stands for the app.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_TRUE(is_signed_app(*accepted.peer, self));
    EXPECT_FALSE(is_signed_app(*accepted.peer, std::nullopt));
    EXPECT_FALSE(is_signed_app(*accepted.peer, std::filesystem::path("/usr/bin/true")));
    // Same process and pidfd, but a start time one tick off, as if the pid had passed to another
    // process.
    auto recycled = *accepted.peer;
    recycled.token.start_time += 1;
    EXPECT_FALSE(is_signed_app(recycled, self));
    // Once our end is closed, nobody holds the peer end: no mark.
    { auto closing = std::move(*client); }
    // This process still holds the accepted end, but that socket has an inode of its own; the
    // peer's inode is what the check searches for.
    EXPECT_FALSE(is_signed_app(*accepted.peer, self));
}

// How a process that is not the app keeps a connection while the app's program takes over.
enum class KeptBy {
    the_exec,   // the connecting process execs the app with the descriptor left open
    the_child,  // the connecting process forks a child that keeps it, then execs the app
};

struct ExecCase {
    std::string name;
    KeptBy kept;
};

class ExecAfterConnect : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecAfterConnect, AConnectionKeptAcrossAnExecOfTheAppIsNotMarked) {
    // /usr/bin/sleep stands for the app: what matters is only that the process that connected
    // now runs the app's executable.
    auto const app = std::filesystem::canonical("/bin/sleep");
    norvo_base::testing::TempDir dir;
    net::io_context io;
    auto path = dir / "control.sock";
    auto listener = control_transport::bind(path, io.get_executor());
    ASSERT_TRUE(listener);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int hold[2];
    // Close-on-exec keeps both ends out of the exec'd program. The forked keeper closes its own
    // copy of the write end, so its read ends as soon as the test closes the last one.
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    bool const by_exec = GetParam().kept == KeptBy::the_exec;
    char const* argv[] = {"sleep", "600", nullptr};
    pid_t child = ::fork();
    if (child == 0) {
        // The flag decides which case is built. Without close-on-exec the descriptor survives into
        // the app's program and is refused for its flags. With it, the exec'd process has lost the
        // socket and only the child holds it, so no descriptor matches.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | (by_exec ? 0 : SOCK_CLOEXEC), 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::_exit(4);
        }
        // The fork has to come before the exec, which closes this process's copy of the socket.
        if (!by_exec && ::fork() == 0) {
            // Keeps the connection until the test closes its end of the pipe.
            ::close(hold[1]);
            char byte;
            (void)::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::execv(app.c_str(), const_cast<char* const*>(argv));
        ::_exit(5);
    }
    ::close(hold[0]);
    // Wait until the process that connected runs the app.
    auto const exe = std::filesystem::path(fmt::format("/proc/{}/exe", child));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    std::error_code ec;
    // With an error code read_symlink returns an empty path, which never equals the app, so a
    // failed read just means another round until the deadline.
    while (std::filesystem::read_symlink(exe, ec) != app &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    // Accepting only now means that the peer's facts are taken from a process that already runs
    // the app's program.
    auto outcome = net::co_spawn(io, accept(*listener), net::use_future);
    io.run();
    auto got = outcome.get();

    // Cleans up in its destructor, so that an ASSERT that returns early still kills and reaps the
    // sleeper. Closing the pipe then releases the child that keeps the connection.
    struct Reap {
        pid_t pid;
        int pipe;

        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(pipe);
        }
    } reap{child, hold[1]};

    ASSERT_TRUE(std::holds_alternative<Accepted>(got));
    auto& accepted = std::get<Accepted>(got);
    ASSERT_TRUE(accepted.peer);
    // The pid, its start time and its executable all look like the app's.
    EXPECT_EQ(accepted.peer->token.pid, child);
    // An exec keeps both the pid and the start time, so the token alone cannot tell the old
    // program from the new one.
    EXPECT_EQ(token_of(child), accepted.peer->token);
    EXPECT_EQ(std::filesystem::read_symlink(exe, ec), app);
    // With pid, start time and executable all matching, the refusal has to come from the check of
    // the descriptors.
    EXPECT_FALSE(is_signed_app(*accepted.peer, app));
    EXPECT_EQ(std::filesystem::read_symlink(exe, ec), app) << "the peer is still running";
}

// The case names become part of the test names, which is why they contain only letters.
INSTANTIATE_TEST_SUITE_P(Peers, ExecAfterConnect,
                         ::testing::Values(ExecCase{"KeptByTheExec", KeptBy::the_exec},
                                           ExecCase{"KeptByAChild", KeptBy::the_child}),
                         [](auto const& info) { return info.param.name; });

TEST(PeerTest, StartTimeIsTheTwentySecondField) {
    // Counting starts after the last parenthesis, so "c)" still belongs to the name. S is field 3
    // and each number k up to 18 is field k + 3: 18 is field 21, and 777 is field 22.
    EXPECT_EQ(parse_start_time("12 (a b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 "
                               "20 21"),
              777u);
    EXPECT_EQ(parse_start_time("12 (x) S 1 2"), std::nullopt);
    EXPECT_EQ(parse_start_time("no parenthesis"), std::nullopt);
}

TEST(PeerTest, TheRequirementJoinsItsThreeClauses) {
    EXPECT_EQ(signed_app_requirement("example.norvo.app", "ABCDE12345"),
              "identifier \"example.norvo.app\" and anchor apple generic and certificate "
              "leaf[subject.OU] = \"ABCDE12345\"");
}

TEST(TimeoutTest, DurationsBecomeSecondsAndMicroseconds) {
    using namespace std::chrono;

    struct Case {
        std::optional<nanoseconds> d;
        long sec;
        long usec;
    };

    // Fractions of a microsecond round up: 1 ns and 999 ns both give 1. Rounded down they would
    // become 0 and 0, which is the value for no timeout at all.
    std::vector<Case> cases{{std::nullopt, 0, 0},
                            {seconds{60}, 60, 0},
                            {milliseconds{1500}, 1, 500000},
                            {nanoseconds{1}, 0, 1},
                            {nanoseconds{999}, 0, 1}};
    for (auto const& c : cases) {
        auto tv = timeout_value(c.d);
        ASSERT_TRUE(tv);
        EXPECT_EQ(tv->tv_sec, c.sec);
        EXPECT_EQ(tv->tv_usec, c.usec);
    }
    // A zero duration is refused for the same reason: to the socket it would mean waiting without
    // limit.
    auto zero = timeout_value(nanoseconds{0});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text, "cannot set a 0 duration timeout");
}

TEST(BlockingStreamTest, ReadsOfEverySizeGetTheBytesInOrderThenTheEnd) {
    // Small reads are served from what an earlier read took ahead; large ones go to the socket.
    std::vector<std::size_t> const sizes{1, 3, 4, 4095, 4096, 5000, 2, 70000};
    for (auto size : sizes) {
        SCOPED_TRACE(size);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        BlockingStream stream{norvo_platform::UniqueFd(pair[0])};
        norvo_platform::UniqueFd other(pair[1]);
        std::string sent;
        for (int i = 0; i < 20000; ++i) {
            // The repeating alphabet makes a lost, doubled or swapped byte visible in the
            // comparison.
            sent.push_back(static_cast<char>('a' + i % 26));
        }
        std::thread writer([&] {
            // In pieces of changing size, so that reads end anywhere.
            for (std::size_t at = 0, piece = 1; at < sent.size();
                 at += piece, piece = piece * 3 % 7919) {
                // The pieces grow as 1, 3, 9 up to 6561 and then wrap: 19683 % 7919 is 3845.
                // substr shortens the last piece to what is left.
                auto part = std::string_view(sent).substr(at, piece);
                ASSERT_EQ(::send(other.get(), part.data(), part.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(part.size()));
            }
            ::shutdown(other.get(), SHUT_WR);
        });
        std::string got;
        std::vector<std::byte> buf(size);
        for (;;) {
            // Sizes alternate between the case's and a small one.
            auto want = got.size() % 2 == 0 ? std::span(buf) : std::span(buf).first(1);
            auto n = stream.read_some(want);
            ASSERT_TRUE(n);
            // Zero bytes mark the end of the stream, which the writer's shutdown brings about.
            if (*n == 0) {
                break;
            }
            got.append(reinterpret_cast<char const*>(buf.data()), *n);
        }
        writer.join();
        EXPECT_EQ(got.size(), sent.size());
        // Compared as a bool, so that a failure does not print both long strings.
        EXPECT_TRUE(got == sent);
    }
}

TEST(BlockingStreamTest, AWaitingReadIsWokenByTheAnswerAloneNotByThePeerTakingTheRequest) {
    // The kernel wakes whoever sleeps on a Unix socket each time its peer takes bytes that
    // socket sent: a client asleep in read(2) would wake for nothing as the server takes its
    // request, and the server would pay for waking it.
    auto pair = sys::socketpair(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(pair);
    BlockingStream stream{std::move(pair->first)};
    auto const server = std::move(pair->second);
    std::string const request = "request";
    std::string const answer = "answer";
    // Sent before the reader starts, so the request is still waiting in the server's socket when
    // the reader falls asleep.
    ASSERT_TRUE(stream.write_some(std::as_bytes(std::span(request))));
    std::atomic<pid_t> reader{0};
    std::string got;
    std::thread client([&] {
        // The thread publishes its kernel id, by which the main thread can watch its sleeps.
        reader = ::gettid();
        std::array<std::byte, 64> buf{};
        if (auto n = stream.read_some(buf); n) {
            got.assign(reinterpret_cast<char const*>(buf.data()), *n);
        }
    });
    EXPECT_TRUE(sleeps_soon(reader));  // the reader is still answered and joined after a miss
    // Counted once the reader is asleep and before the server takes the request, so a further
    // sleep must come from a wake-up in between.
    auto const before = sleeps_of(reader).times;
    std::array<char, 64> taken{};
    // Taking these bytes is the event under test: it must not disturb the sleeping reader.
    ASSERT_EQ(::recv(server.get(), taken.data(), taken.size(), 0),
              static_cast<ssize_t>(request.size()));
    EXPECT_FALSE(slept_again(reader, before));
    ASSERT_EQ(::send(server.get(), answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()));
    client.join();
    EXPECT_EQ(got, answer);
}

TEST(BlockingStreamTest, AReadPastItsTimeoutFailsAsTheSocketTimeoutDoesAndUnboundItWaitsOn) {
    auto pair = sys::socketpair(AF_UNIX, SOCK_STREAM);
    ASSERT_TRUE(pair);
    BlockingStream stream{std::move(pair->first)};
    auto const server = std::move(pair->second);
    ASSERT_TRUE(stream.set_read_timeout(std::chrono::milliseconds{20}));
    std::array<std::byte, 16> buf{};
    // The clock starts before the read, so the time measured cannot be shorter than the wait
    // itself.
    auto const started = std::chrono::steady_clock::now();
    auto late = stream.read_some(buf);
    ASSERT_FALSE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{20});
    EXPECT_EQ(late.error().kind, norvo_ipc::IoErrorKind::os);
    // A socket's own receive timeout makes read fail with EAGAIN; callers see the same code and
    // text here.
    EXPECT_EQ(late.error().os_code, EAGAIN);
    EXPECT_EQ(late.error().text, sys::Error::from_errno("read", EAGAIN).message());
    // Without a bound the read waits for the bytes, however late.
    ASSERT_TRUE(stream.set_read_timeout(std::nullopt));
    std::atomic<pid_t> reader{0};
    // Written by the client thread and read only after the join, so it needs no lock.
    norvo_ipc::IoResult<std::size_t> n = 0;
    std::thread client([&] {
        reader = ::gettid();
        n = stream.read_some(buf);
    });
    EXPECT_TRUE(sleeps_soon(reader));  // the reader is still answered and joined after a miss
    ASSERT_EQ(::send(server.get(), "x", 1, MSG_NOSIGNAL), 1);
    client.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
}

TEST(MessagesTest, RequestsReadAsObjectsOrArraysAndAnswersKeepTheirOrder) {
    // Two elements give the id and the op; the missing third reads as null args.
    auto r = norvo_json::decode<Request>(R"([7,"status.get"])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 7u);
    EXPECT_TRUE(r->args.is_null());
    auto bad = norvo_json::decode<Request>(R"([7])");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("struct Request"), std::string::npos);
    // Only the keys inside the value are sorted (b, a becomes a, b); the message's own keys keep
    // their fixed order, id before ok.
    EXPECT_EQ(encode(Answer::ok(3, boost::json::object{{"b", 1}, {"a", 2}})),
              R"({"id":3,"ok":{"a":2,"b":1}})");
    EXPECT_EQ(encode(Event{"x.y", boost::json::object{{"z", 1}, {"m", 2}}}),
              R"({"event":"x.y","data":{"m":2,"z":1}})");
    auto pair = norvo_json::decode<Event>(R"(["a",1])");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->event, "a");
    // An event without data is refused, unlike a request without args.
    EXPECT_FALSE(norvo_json::decode<Event>(R"({"event":"a"})"));
}

TEST(MessagesTest, AFrameIsTheLengthTheJsonAndAnEmptyAttachment) {
    // Builds the expected frame by hand, apart from the code under test. Each cast keeps the low
    // eight bits: a 316-byte JSON gets the length bytes 00 00 01 3C.
    auto framed = [](std::string const& json) {
        auto n = static_cast<std::uint32_t>(json.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
        return out + json + std::string(4, '\0');
    };
    // Sizes that fill every byte of the length.
    for (std::size_t size : {0u, 1u, 300u, 70'000u, 17'000'000u}) {
        SCOPED_TRACE(size);
        Answer a = Answer::ok(9, boost::json::string(std::string(size, 'a')));
        EXPECT_EQ(encode_frame(a), framed(encode(a)));
        Event e{"audit.line", boost::json::string(std::string(size, 'e'))};
        EXPECT_EQ(encode_frame(e), framed(encode(e)));
    }
    // An error that answers no request, hence id 0, is framed in the same way.
    Answer refused =
        Answer::err(0, norvo_tools::ToolError{norvo_tools::ErrorCode::busy, "full", std::nullopt});
    EXPECT_EQ(encode_frame(refused), framed(encode(refused)));
}

TEST(MessagesTest, AnOkFrameFromTheValuesTextIsTheFrameOfTheValue) {
    struct Case {
        std::string name;
        std::uint64_t id;
        boost::json::value value;
    };

    // Covers the places where text and value could part: escapes, the largest 64-bit id, an
    // integer above the signed range (2^63), nested keys out of order, an empty key and a long
    // string.
    std::vector<Case> cases{
        {"null", 1, nullptr},
        {"a string with quotes, controls and UTF-8", 0, "a \"b\"\n\x01 \xc3\xa9 \xe2\x82\xac"},
        {"numbers", 18'446'744'073'709'551'615u,
         boost::json::array{-1, 0.5, 1e300, std::uint64_t{1} << 63, true}},
        {"unsorted nested objects", 42,
         boost::json::object{{"z", boost::json::object{{"b", 1}, {"a", nullptr}}},
                             {"a", boost::json::array{boost::json::object{{"y", 1}, {"x", 2}}}},
                             {"", "empty key"}}},
        {"a large string", 7, boost::json::string(std::string(70'000, 'q'))}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        {
            // The writer lives in its own block, so the text is used only after the writer is
            // gone.
            norvo_json::Writer w(text);
            norvo_json::write_sorted(w, c.value);
        }
        // The value is framed by both routes, from its text and from itself, and every byte must
        // agree.
        EXPECT_EQ(encode_ok_frame(c.id, text), encode_frame(Answer::ok(c.id, c.value)));
    }
}

}  // namespace
}  // namespace norvo_machine::control_transport
