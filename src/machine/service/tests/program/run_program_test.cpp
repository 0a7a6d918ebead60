// Runs `norvo run` as a child against a TLS link server on loopback, with a private HOME and
// config folder, and checks what reaches the server, what the child prints and how it exits.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "buildinfo/build_values.hpp"
#include "buildinfo/short_commit.hpp"
#include "computer/tests/support/fake_backend.hpp"
#include "eye-macos/host.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"
#include "machine/link/tests/support/next_message.hpp"
#include "machine/link/tests/support/program_child.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "wire/envelope.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using norvo_base::testing::read_bytes;
using norvo_machine::link::testing::FakeLinkServer;
using norvo_machine::link::testing::next_of;
using norvo_machine::link::testing::Peer;
using norvo_machine::link::testing::start_program;
using norvo_machine::link::testing::wait_exit;

// Polls for `path`, at most `bound`.
bool appears(fs::path const& path, std::chrono::milliseconds bound) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Polls `path` until it holds `text`, at most `bound`.
bool holds(fs::path const& path, std::string_view text, std::chrono::milliseconds bound) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (read_bytes(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Ran {
    int status = -1;
    std::string out;
};

// Runs `args` with `env` to its end, at most `bound`, and gives its exit status and standard
// output; standard error goes to `err`.
Ran run_capture(std::vector<std::string> args, std::map<std::string, std::string> const& env,
                fs::path const& err, std::chrono::milliseconds bound) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid =
        start_program({.args = std::move(args), .env = env, .err = err, .out = pipe_fds[1]});
    ::close(pipe_fds[1]);
    Ran ran;
    char buf[4096];
    auto const until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);  // out of time: wait_exit below reaps it
            break;
        }
        auto n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        ran.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ran.status = wait_exit(pid, bound);
    return ran;
}

class RunProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(config);
        { std::ofstream(ca_file) << ca.certificate_pem(); }
        auto issued = ca.issue();
        server.emplace(
            io, norvo_machine::link::testing::server_tls(issued.certificate_pem, issued.key_pem));
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (home / ".config").string();
        env["PATH"] = "/usr/bin:/bin";
        env["NORVO_LOG"] = "info";
    }

    void TearDown() override {
        for (auto pid : children) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    std::string url() const { return server->url("localhost"); }

    // Starts `norvo run` on the fake server; its standard error goes to `err_file(n)`.
    pid_t start(int n) {
        pid_t pid =
            start_program({.args = {NORVO_PROGRAM, "--config-dir", config.string(), "run",
                                    "--isolated", "--server", url(), "--ca-file", ca_file.string()},
                           .env = env,
                           .err = err_file(n),
                           .cwd = home});
        children.push_back(pid);
        return pid;
    }

    int finish(pid_t pid, std::chrono::milliseconds bound) {
        int status = wait_exit(pid, bound);
        std::erase(children, pid);
        return status;
    }

    fs::path err_file(int n) const { return dir.path() / fmt::format("stderr.{}", n); }

    // The environment of a command of a person who accepted the terms.
    std::map<std::string, std::string> agreed() const {
        auto out = env;
        out["NORVO_ACCEPT_AGREEMENT"] = "2";
        return out;
    }

    // Runs the server's side to its end on a thread of its own.
    std::future<void> serve(std::function<net::awaitable<void>()> script) {
        auto done = net::co_spawn(io, std::move(script), net::use_future);
        runner = std::thread([this] { io.run(); });
        return done;
    }

    norvo_base::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path config = dir.path() / "cfg";
    fs::path ca_file = dir.path() / "ca.pem";
    norvo_machine::testing::TestCa ca;
    net::io_context io;
    std::optional<FakeLinkServer> server;
    std::map<std::string, std::string> env;
    std::vector<pid_t> children;
    std::thread runner;

    ~RunProgram() override {
        io.stop();
        if (runner.joinable()) {
            runner.join();
        }
    }
};

net::awaitable<std::uint64_t> welcome(Peer& peer, std::string const& url, std::uint64_t epoch) {
    auto hello = co_await next_of(peer, "Hello");
    EXPECT_TRUE(hello);
    norvo_wire::Envelope w{.epoch = epoch, .body = norvo_wire::Welcome{.server = url}};
    EXPECT_TRUE(co_await peer.send(*w.to_json()));
    co_return epoch;
}

net::awaitable<std::optional<norvo_wire::CallResult>> call(Peer& peer, std::uint64_t epoch,
                                                           std::uint64_t id, std::string tool,
                                                           std::string grant, std::string payload) {
    norvo_wire::Envelope c{.epoch = epoch,
                           .id = id,
                           .body = norvo_wire::Call{.tool = std::move(tool),
                                                    .caller = {.author = "tester"},
                                                    .grant = {std::move(grant)},
                                                    .payload = std::move(payload)}};
    EXPECT_TRUE(co_await peer.send(*c.to_json()));
    for (;;) {
        auto answer = co_await next_of(peer, "CallResult");
        if (!answer) {
            co_return std::nullopt;
        }
        if (answer->id == id) {
            co_return std::get<norvo_wire::CallResult>(answer->body);
        }
    }
}

TEST_F(RunProgram, ServesCallsFollowsADropAndStopsCleanlyOnTerminate) {
    auto const file = home / "a.txt";
    { std::ofstream(file) << "abc"; }
    auto const real = fs::canonical(file).string();
    std::optional<norvo_wire::CallResult> read_result;
    std::optional<norvo_wire::CallResult> exec_result;
    std::optional<norvo_wire::CallResult> second_read;
    bool signed_ok = false;
    bool second_hello = false;
    std::optional<std::uint16_t> closed_with;
    pid_t pid = 0;
    auto done = serve([&]() -> net::awaitable<void> {
        auto peer = co_await server->accept();
        if (!peer) {
            co_return;
        }
        signed_ok = peer->signature_verifies();
        auto epoch = co_await welcome(*peer, url(), 1);
        read_result = co_await call(*peer, epoch, 7, "fs_read", "read",
                                    fmt::format(R"({{"path":"{}"}})", real));
        // A second call on the same link, right after the first answer.
        second_read = co_await call(*peer, epoch, 9, "fs_read", "read",
                                    fmt::format(R"({{"path":"{}"}})", real));
        peer->drop();

        auto again = co_await server->accept();
        if (!again) {
            co_return;
        }
        auto hello = co_await next_of(*again, "Hello");
        second_hello = hello.has_value();
        norvo_wire::Envelope w{.epoch = 2, .body = norvo_wire::Welcome{.server = url()}};
        (void)co_await again->send(*w.to_json());
        // A call answered on the new link shows it up before the stop.
        exec_result =
            co_await call(*again, 2, 8, "exec_run", "exec", R"({"command":"printf hi; exit 3"})");
        ::kill(pid, SIGTERM);
        // A second signal during the stop changes nothing.
        ::kill(pid, SIGINT);
        while (co_await again->read()) {
        }
        closed_with = again->closed_with;
    });
    pid = start(1);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << read_bytes(err_file(1));
    done.get();
    int status = finish(pid, 5s);
    auto const err = read_bytes(err_file(1));
    EXPECT_TRUE(signed_ok);
    ASSERT_TRUE(read_result) << err;
    EXPECT_EQ(read_result->payload,
              fmt::format(R"({{"ok":{{"data":"abc","encoding":"utf8","offset":0,"path":"{}",)"
                          R"("size":3,"truncated":false}}}})",
                          real))
        << err;
    ASSERT_TRUE(second_read) << err;
    EXPECT_EQ(second_read->payload, read_result->payload);
    ASSERT_TRUE(exec_result) << err;
    auto exec = boost::json::parse(exec_result->payload).as_object();
    ASSERT_TRUE(exec.contains("ok")) << exec_result->payload;
    EXPECT_EQ(exec["ok"].as_object()["stdout"], "hi");
    EXPECT_EQ(exec["ok"].as_object()["exit_code"], 3);
    EXPECT_TRUE(second_hello) << err;
    EXPECT_EQ(closed_with, 1000) << err;
    EXPECT_EQ(status, 0) << err;
    EXPECT_FALSE(fs::exists(config / "control.sock"));
    // The last status the service wrote shows the link down.
    auto shown = boost::json::parse(read_bytes(config / "status.json"));
    EXPECT_EQ(shown.at("state"), "down") << shown;
}

// A server whose certificate the program does not trust is retried and said; a stop meanwhile
// ends the program with the refusal's sentence and a failure status, so the unit shows failed.
TEST_F(RunProgram, AStopWhileTheCertificateIsRefusedEndsInFailure) {
    norvo_machine::testing::TestCa other("Another Test CA");
    { std::ofstream(ca_file) << other.certificate_pem(); }
    auto done = serve([&]() -> net::awaitable<void> {
        for (;;) {
            (void)co_await server->accept();  // each handshake fails on the program's side
        }
    });
    pid_t pid = start(1);
    ASSERT_TRUE(holds(err_file(1), "the server's certificate is not trusted", 60s))
        << read_bytes(err_file(1));
    ::kill(pid, SIGTERM);
    int const status = finish(pid, 60s);
    auto const err = read_bytes(err_file(1));
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("\nnorvo: link: tls: certificate verify failed: "), std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(config / "control.sock"));
    // The last status the service wrote still says why.
    auto shown = boost::json::parse(read_bytes(config / "status.json")).as_object();
    EXPECT_EQ(shown.at("reason"), "certificate") << shown;
    EXPECT_TRUE(shown.contains("certificate")) << shown;
}

// The real desktop app, installed beside the program, is the signed app of control.sock; the
// command line is not.
TEST_F(RunProgram, TheAppBesideTheProgramIsTheSignedApp) {
    ASSERT_EQ(fs::path(NORVO_APP_PROGRAM).parent_path(), fs::path(NORVO_PROGRAM).parent_path());
    pid_t pid = start(1);
    ASSERT_TRUE(appears(config / "control.sock", 60s)) << read_bytes(err_file(1));
    auto app = run_capture({NORVO_APP_PROGRAM, "--config-dir", config.string(), "status"}, env,
                           dir.path() / "app.err", 60s);
    auto challenge = run_capture(
        {NORVO_PROGRAM, "--config-dir", config.string(), "control", "presence.challenge"}, agreed(),
        dir.path() / "challenge.err", 60s);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid, 60s), 0) << read_bytes(err_file(1));
    EXPECT_NE(app.out.find("presence: the machine accepts this process as the signed app\n"),
              std::string::npos)
        << app.out << read_bytes(dir.path() / "app.err");
    EXPECT_EQ(challenge.status, 3) << challenge.out << read_bytes(dir.path() / "challenge.err");
}

// update.check answers through the update loop of the program with the outcome's sentence.
TEST_F(RunProgram, AnUpdateCheckAnswersWithItsSentence) {
    { std::ofstream(config / "machine.json") << R"({"schema_version":1,"update":{"mode":"off"}})"; }
    std::promise<void> linked;
    auto done = serve([&]() -> net::awaitable<void> {
        auto peer = co_await server->accept();
        if (!peer) {
            co_return;
        }
        // The update loop takes its requests before the link is first tried.
        (void)co_await welcome(*peer, url(), 1);
        linked.set_value();
        while (co_await peer->read()) {
        }
    });
    pid_t pid = start(1);
    auto up = linked.get_future();
    ASSERT_EQ(up.wait_for(60s), std::future_status::ready) << read_bytes(err_file(1));
    auto check =
        run_capture({NORVO_PROGRAM, "--config-dir", config.string(), "control", "update.check"},
                    agreed(), dir.path() / "check.err", 60s);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << read_bytes(err_file(1));
    done.get();
    EXPECT_EQ(finish(pid, 60s), 0) << read_bytes(err_file(1));
    ASSERT_EQ(check.status, 0) << check.out << read_bytes(dir.path() / "check.err");
    auto answer = boost::json::parse(check.out).as_object();
    EXPECT_EQ(answer.at("state"), "off") << check.out;
    ASSERT_TRUE(answer.contains("message")) << check.out;
    EXPECT_EQ(answer.at("message"),
              "Updates are off on this machine (machine.json update.mode = off)")
        << check.out;
}

// hello and sys_info name the build's full 12-digit commit, or none without one.
TEST_F(RunProgram, HelloAndSysInfoNameTheBuildsFullCommit) {
    std::optional<norvo_wire::Envelope> hello;
    std::optional<norvo_wire::CallResult> info;
    pid_t pid = 0;
    auto done = serve([&]() -> net::awaitable<void> {
        auto peer = co_await server->accept();
        if (!peer) {
            co_return;
        }
        hello = co_await next_of(*peer, "Hello");
        norvo_wire::Envelope w{.epoch = 1, .body = norvo_wire::Welcome{.server = url()}};
        (void)co_await peer->send(*w.to_json());
        info = co_await call(*peer, 1, 3, "sys_info", "read", "{}");
        ::kill(pid, SIGTERM);
        while (co_await peer->read()) {
        }
    });
    pid = start(1);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << read_bytes(err_file(1));
    done.get();
    EXPECT_EQ(finish(pid, 60s), 0) << read_bytes(err_file(1));
    ASSERT_TRUE(hello) << read_bytes(err_file(1));
    ASSERT_TRUE(info) << read_bytes(err_file(1));
    auto const sent = std::get<norvo_wire::Hello>(hello->body).commit;
    auto sys = boost::json::parse(info->payload).as_object();
    ASSERT_TRUE(sys.contains("ok")) << info->payload;
    auto const& out = sys.at("ok").as_object();
    std::string const commit(norvo_buildinfo::BUILD.commit);
    if (norvo_buildinfo::short_commit(commit)) {
        EXPECT_EQ(sent, commit);
        ASSERT_TRUE(out.contains("commit")) << info->payload;
        EXPECT_EQ(out.at("commit").as_string(), commit) << info->payload;
    } else {
        EXPECT_EQ(sent, std::nullopt);
        EXPECT_FALSE(out.contains("commit")) << info->payload;
    }
}

TEST_F(RunProgram, ASecondRunSaysTheMachineIsAlreadyRunning) {
    pid_t first = start(1);
    ASSERT_TRUE(appears(config / "control.sock", 20s)) << read_bytes(err_file(1));
    pid_t second = start(2);
    EXPECT_EQ(finish(second, 20s), 0);
    // The agent lookup and the computer-use client start before the lock is tried and may log
    // their info lines too; the sentence is the first line of the program's own.
    auto err = read_bytes(err_file(2));
    std::string own;
    for (std::size_t at = 0, end = 0; at < err.size(); at = end + 1) {
        end = std::min(err.find('\n', at), err.size());
        if (auto line = err.substr(at, end - at); line.find(" INFO ") == std::string::npos) {
            own += line + '\n';
        }
    }
    EXPECT_EQ(own, "norvo: machine already running\n") << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    ::kill(first, SIGTERM);
    EXPECT_EQ(finish(first, 20s), 0) << read_bytes(err_file(1));
    EXPECT_FALSE(fs::exists(config / "control.sock"));
}

TEST_F(RunProgram, ARunRightAfterAKilledOneWaitsOutTheLockItsChildStillHeld) {
    // A killed run's record, and its lock kept by a child until the second open of the file
    // from here on, as a child between fork and exec keeps it.
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto const lock = (config / "machine.lock").string();
    pid_t holder = ::fork();
    if (holder == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(NORVO_LOCK_HELPER, NORVO_LOCK_HELPER, "hold-past-exit", lock.c_str(), "machine",
                "2", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string said;
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) {
        said += c;
    }
    ::close(out[0]);
    ASSERT_EQ(said, "held");
    ASSERT_EQ(wait_exit(holder, 60s), 0);

    pid_t pid = start(1);
    // Serving, or ended (a run that took the lock for a running machine's exits at once).
    auto const until = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    bool ended = false;
    while (!fs::exists(config / "control.sock") && std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::erase(children, pid);
            ended = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::close(in[1]);  // a child still holding lets go now
    ASSERT_FALSE(ended) << read_bytes(err_file(1));
    ASSERT_TRUE(fs::exists(config / "control.sock")) << read_bytes(err_file(1));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(finish(pid, 20s), 0) << read_bytes(err_file(1));
}

// The pixels of a PNG as packed RGB, or none when it does not decode.
std::optional<std::vector<std::uint8_t>> png_pixels(std::string const& base64, std::uint32_t& w,
                                                    std::uint32_t& h) {
    namespace b64 = boost::beast::detail::base64;
    std::string png(b64::decoded_size(base64.size()), '\0');
    auto [written, read] = b64::decode(png.data(), base64.data(), base64.size());
    png.resize(written);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
        return std::nullopt;
    }
    w = image.width;
    h = image.height;
    return rgb;
}

// Computer use over the link: `norvo run` reaches the desktop helper on helper.sock in its
// config folder. The helper is the app's own helper host; only the display behind it is a fake,
// showing a known picture (left half one colour, right half another) and recording the input.
TEST_F(RunProgram, ComputerUseReachesTheDesktopHelperOverTheLink) {
    constexpr std::uint32_t width = 64, height = 40;
    // The owner turned nothing off (screen and control are off by default) and lets agents
    // act in Notes.
    { std::ofstream(config / "ceiling.json") << R"({"off":[],"apps":{"allow":["Notes"]}})"; }
    auto display = std::make_shared<norvo_computer::testing::FakeBackend>();
    display->probe_value.displays.push_back({1, "main", width, height, 1.0, 0, 0, true});
    display->probe_value.frontmost_app = "Notes";
    display->probe_value.permissions = {"granted", "granted"};
    display->app = "Notes";
    display->frame = [](std::size_t) {
        norvo_computer::backend::CaptureFrame f;
        f.width = width;
        f.height = height;
        f.display = 1;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                bool const left = x < width / 2;
                for (int c : {left ? 200 : 10, left ? 30 : 60, left ? 40 : 220, 255}) {
                    f.pixels.push_back(static_cast<std::byte>(c));
                }
            }
        }
        return f;
    };
    auto helper = norvo_eye_macos::host::HelperHost::start(
        config / "helper.sock",
        [display]() -> norvo_computer::backend::Outcome<norvo_computer::backend::BackendPtr> {
            return display;
        });
    ASSERT_TRUE(helper) << helper.error().message();

    std::optional<norvo_wire::CallResult> capture, click;
    Ran status;
    pid_t pid = 0;
    auto done = serve([&]() -> net::awaitable<void> {
        auto peer = co_await server->accept();
        if (!peer) {
            co_return;
        }
        auto epoch = co_await welcome(*peer, url(), 1);
        capture = co_await call(*peer, epoch, 4, "screen_capture", "screen", "{}");
        click = co_await call(*peer, epoch, 5, "pointer_click", "control", R"({"x":48,"y":10})");
        status =
            run_capture({NORVO_PROGRAM, "--config-dir", config.string(), "control", "status.get"},
                        agreed(), dir.path() / "status.err", 60s);
        ::kill(pid, SIGTERM);
        while (co_await peer->read()) {
        }
    });
    pid = start(1);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << read_bytes(err_file(1));
    done.get();
    EXPECT_EQ(finish(pid, 60s), 0) << read_bytes(err_file(1));
    (*helper)->shutdown();
    auto const err = read_bytes(err_file(1));

    ASSERT_TRUE(capture) << err;
    auto shot = boost::json::parse(capture->payload).as_object();
    ASSERT_TRUE(shot.contains("ok")) << capture->payload;
    auto const& image = shot.at("ok").at("image").as_object();
    std::uint32_t w = 0, h = 0;
    auto rgb = png_pixels(std::string(image.at("data").as_string()), w, h);
    ASSERT_TRUE(rgb) << "the capture is not a PNG";
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        auto const* p = rgb->data() + (std::size_t{y} * w + x) * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(pixel(3, 20), (std::vector<int>{200, 30, 40}));
    EXPECT_EQ(pixel(60, 20), (std::vector<int>{10, 60, 220}));

    ASSERT_TRUE(click) << err;
    auto clicked = boost::json::parse(click->payload).as_object();
    ASSERT_TRUE(clicked.contains("ok")) << click->payload;
    auto const input = display->input_calls();
    std::vector<std::string> const landed{"move 48,10", "button left down 48,10",
                                          "button left up 48,10"};
    ASSERT_GE(input.size(), landed.size()) << fmt::format("{}", fmt::join(input, "; "));
    EXPECT_EQ(std::vector<std::string>(input.begin(), input.begin() + 3), landed)
        << fmt::format("{}", fmt::join(input, "; "));

    // The permission hub the status answers from is the one that probes the helper.
    ASSERT_EQ(status.status, 0) << status.out << read_bytes(dir.path() / "status.err");
    auto shown = boost::json::parse(status.out).as_object();
    EXPECT_EQ(shown.at("backend"), "x11") << status.out;
    EXPECT_EQ(shown.at("session"), "console") << status.out;
    auto const& rows = shown.at("permissions").as_array();
    auto accessibility = std::find_if(rows.begin(), rows.end(), [](auto const& row) {
        return row.as_object().at("id") == "accessibility";
    });
    ASSERT_NE(accessibility, rows.end()) << status.out;
    EXPECT_EQ(accessibility->as_object().at("state"), "granted") << status.out;
}

}  // namespace
