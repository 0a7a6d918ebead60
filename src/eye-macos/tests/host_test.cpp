#include "eye-macos/host.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "computer/helper_client.hpp"
#include "computer/tests/support/fake_backend.hpp"
#include "eye-macos/tests/support/peer.hpp"
#include "platform/sys.hpp"

namespace {

namespace backend = norvo_computer::backend;
namespace server = norvo_computer::helper::server;
namespace sys = norvo_platform::sys;
using norvo_computer::helper::HelperClient;
using norvo_computer::testing::FakeBackend;
using norvo_eye_macos::host::HelperHost;
using norvo_eye_macos::testing::Peer;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

class Host : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir / "cfg" / "helper.sock"; }

    server::ServeOptions options() const {
        auto o = server::ServeOptions::defaults();
        o.version = "v";
        o.grace = std::chrono::milliseconds(50);
        return o;
    }

    std::unique_ptr<HelperHost> start(server::ServeOptions o) {
        auto host = HelperHost::start(
            path(), [this] { return backend::Outcome<backend::BackendPtr>(fake); }, std::move(o));
        EXPECT_TRUE(host) << host.error().text;
        return host ? std::move(*host) : nullptr;
    }

    std::unique_ptr<HelperHost> start() { return start(options()); }

    norvo_base::testing::TempDir dir;
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
};

TEST_F(Host, PublishesAPrivateSocketThatAnswersPing) {
    auto host = start();
    ASSERT_TRUE(host);
    auto st = sys::lstat(path());
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISSOCK(st->st_mode));
    EXPECT_EQ(st->st_mode & 07777, 0600u);
    EXPECT_EQ(sys::stat(path().parent_path())->st_mode & 07777, 0700u);
    for (auto const& entry : std::filesystem::directory_iterator(path().parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".t")) << entry.path();
    }
    auto client = HelperClient::connect({.path = path().string()});
    ASSERT_TRUE(client) << client.error().message;
    auto pong = (*client)->call(norvo_computer::helper::proto::op::Ping{});
    ASSERT_TRUE(pong);
    auto const& p = std::get<norvo_computer::helper::proto::reply::Pong>(pong->reply);
    EXPECT_EQ(p.backend, "x11");
    EXPECT_EQ(p.version, "v");
}

TEST_F(Host, ShutdownRemovesTheSocketAndTheHostStartsAgain) {
    auto host = start();
    ASSERT_TRUE(host);
    host->shutdown();
    EXPECT_FALSE(sys::lstat(path()));
    host->shutdown();
    // The old host goes only after the new one has published: it leaves the new socket alone.
    host = start();
    ASSERT_TRUE(host);
    EXPECT_TRUE(Peer::connect(path()).fd() >= 0);
}

TEST_F(Host, ALiveSocketIsRefusedAndAStaleOneReplaced) {
    auto host = start();
    ASSERT_TRUE(host);
    auto second = HelperHost::start(
        path(), [this] { return backend::Outcome<backend::BackendPtr>(fake); }, options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "another program already listens on " + path().string());

    host.reset();
    {
        auto stale = sys::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_TRUE(stale && sys::bind_unix(stale->get(), path().native()));
    }
    host = start();
    ASSERT_TRUE(host);
    EXPECT_TRUE(Peer::connect(path()).fd() >= 0);
}

TEST_F(Host, StartFailsWithTheBackendsMessageAndPublishesNothing) {
    auto host = HelperHost::start(
        path(),
        [] {
            return backend::Outcome<backend::BackendPtr>(std::unexpected(
                ToolError{ErrorCode::failed, "computer use needs an X11 session: no DISPLAY"}));
        },
        options());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().text, "computer use needs an X11 session: no DISPLAY");
    EXPECT_FALSE(sys::lstat(path()));
}

TEST_F(Host, TheNinthPeerReadsOneBusyFrame) {
    auto host = start();
    ASSERT_TRUE(host);
    std::vector<Peer> admitted;
    for (int i = 0; i < 8; ++i) {
        admitted.push_back(Peer::connect(path()));
        admitted.back().send(R"({"op":"release_all"})");
        ASSERT_EQ(admitted.back().receive_json(), R"({"ok":{"kind":"unit"}})");
    }
    auto ninth = Peer::connect(path());
    EXPECT_EQ(ninth.receive_json(),
              R"({"err":{"code":"busy","message":"the helper has too many connections"}})");
    EXPECT_EQ(ninth.receive_json(), "EOF");
    admitted.front().send(R"({"op":"cursor"})");
    EXPECT_EQ(admitted.front().receive_json(), R"({"ok":{"kind":"cursor","data":null}})");
}

TEST_F(Host, APeerOfAnotherUserIsClosedWithoutAByte) {
    auto o = options();
    o.self = ::geteuid() + 1;
    auto host = start(o);
    ASSERT_TRUE(host);
    auto peer = Peer::connect(path());
    peer.send(R"({"op":"ping"})");
    EXPECT_EQ(peer.receive_json(), "EOF");
    EXPECT_TRUE(fake->calls().empty());
}

constexpr uid_t nobody = 65534;
constexpr char const* child_socket = "NORVO_TEST_HOST_SOCKET";
constexpr int ready_fd = 3;  // the child writes a byte here once it serves
constexpr int done_fd = 4;   // and serves until this one reads its end

// Not a test of its own: the host that AHostOfAnotherUserSendsRootNothing runs as another user,
// in a process of its own started afresh, since a fork of this multi-threaded one may inherit a
// lock that another thread held.
TEST(HostAsAnotherUser, DISABLED_ServesUntilItsParentIsDone) {
    auto const* socket_path = std::getenv(child_socket);
    ASSERT_NE(socket_path, nullptr);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        ::_exit(2);
    }
    auto host = HelperHost::start(socket_path, [] {
        return backend::Outcome<backend::BackendPtr>(std::make_shared<FakeBackend>());
    });
    if (!host) {
        ::_exit(3);
    }
    char c = 'r';
    (void)::write(ready_fd, &c, 1);
    (void)::read(done_fd, &c, 1);
    (*host)->shutdown();
    ::_exit(0);
}

// The real peer check: a host of another user closes even root's connection without a byte.
TEST_F(Host, AHostOfAnotherUserSendsRootNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a host as another user";
    }
    auto folder = dir / "n";
    ASSERT_TRUE(sys::mkdir(folder, 0700));
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    ASSERT_TRUE(sys::chmod(dir.path(), 0711));
    auto socket_path = folder / "helper.sock";
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    // The child's own test report goes nowhere: its stdout is not this test's.
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    // Above the numbers the child moves them to, so that moving one cannot close another.
    for (int* fd : {&ready[0], &ready[1], &done[0], &done[1], &quiet}) {
        int high = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(high, 10);
        ::close(*fd);
        *fd = high;
    }
    // Everything the child needs is made before the fork: between it and exec the child only
    // moves descriptors.
    std::string const program = "/proc/self/exe";
    std::vector<std::string> words = {
        program, "--gtest_also_run_disabled_tests",
        "--gtest_filter=HostAsAnotherUser.DISABLED_ServesUntilItsParentIsDone"};
    std::vector<std::string> env_words = {std::string(child_socket) + "=" + socket_path.native()};
    for (char** e = environ; *e; ++e) {
        env_words.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& w : env_words) {
        envp.push_back(w.data());
    }
    envp.push_back(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::dup2(ready[1], ready_fd) < 0 || ::dup2(done[0], done_fd) < 0 ||
            ::dup2(quiet, 1) < 0) {
            ::_exit(4);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(done[0]);
    ::close(quiet);
    char c = 0;
    auto got = ::read(ready[0], &c, 1);
    if (got == 1) {
        auto peer = Peer::connect(socket_path);
        EXPECT_GE(peer.fd(), 0);
        if (peer.fd() >= 0) {
            // The host may close before the request is even sent; either way no byte comes.
            try {
                peer.send(R"({"op":"ping"})");
            } catch (std::runtime_error const&) {
            }
            EXPECT_EQ(peer.receive_json(), "EOF");
        }
    }
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(got, 1) << "the host as another user did not start";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Host, ShutdownReturnsBesideACallThatHasNotEnded) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    fake->frame = [released](std::size_t) {
        released.wait();
        backend::CaptureFrame f;
        f.width = 1;
        f.height = 1;
        f.pixels.resize(4);
        return f;
    };
    auto host = start();
    ASSERT_TRUE(host);
    auto peer = Peer::connect(path());
    peer.send(R"({"op":"capture","target":{"display":1},"cursor":false})");
    while (fake->calls().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host->shutdown();  // would never return if it waited for the capture
    EXPECT_FALSE(sys::lstat(path()));
    EXPECT_EQ(peer.receive_json(), "EOF");
    release->set_value();
    host.reset();
    // The connection's thread ends on its own once the capture returns.
    while (fake.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto calls = fake->calls();
    EXPECT_EQ(calls.back(), "release_all");
}

TEST_F(Host, APathOverTheSocketLimitIsRefused) {
    std::string name(100 - (dir.path().string().size() + 1), 'a');
    auto fits = HelperHost::start(
        dir / name, [this] { return backend::Outcome<backend::BackendPtr>(fake); }, options());
    EXPECT_TRUE(fits) << fits.error().text;
    fits->reset();
    auto over = HelperHost::start(
        dir / (name + "b"), [this] { return backend::Outcome<backend::BackendPtr>(fake); },
        options());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text,
              "socket path is too long for a Unix socket: " + (dir / (name + "b")).string());
}

}  // namespace
