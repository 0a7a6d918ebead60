/*
 * Runs the built norvo-app through the shell and checks its exit status and the exact text it
 * prints. Each test points the program at a temporary config folder, where either nothing listens
 * or a fake app answers on the app socket. Output goes through files in the same folder, which run
 * reads back after the program has ended.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "app/shell/app_socket.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::shell {
namespace {

using norvo_base::testing::TempDir;

// A status of -1 means that the command did not exit normally, so it cannot be mistaken for an
// exit code.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(std::filesystem::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs norvo-app with `args` (already quoted for the shell) in an empty environment.
Run run(TempDir const& dir, std::string const& args) {
    // NORVO_APP_PROGRAM is a string literal from the build, joined to its neighbours by the
    // compiler. With env -i only HOME is set, so no display or other setting of the tester reaches
    // the program.
    auto cmd = "env -i HOME=" + (dir / "home").string() + " " NORVO_APP_PROGRAM " " + args + " >" +
               (dir / "out").string() + " 2>" + (dir / "err").string();
    int st = std::system(cmd.c_str());
    // The redirections truncate both files on the next run, so their text is copied into the
    // result now.
    return Run{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir / "out"), slurp(dir / "err")};
}

TEST(Program, StatusWithoutAnApp) {
    TempDir dir;
    auto cfg = " --isolated --config-dir " + (dir / "cfg").string();
    auto plain = run(dir, cfg + " status");
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(plain.out.starts_with("app: not running\n")) << plain.out;
    // Said in words, with the folder it looked in, never as the system's error.
    EXPECT_NE(plain.out.find("\nmachine control socket: not running (no control.sock in " +
                             (dir / "cfg").string() + ")\n"),
              std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("os error"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("presence:"), std::string::npos);

    // With --require-ready the output is a single JSON line, compared whole: a new or reordered
    // key breaks this test.
    auto strict = run(dir, cfg + " status --require-ready");
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out,
              R"({"schema":1,"app_event_loop":"unknown","tray":"unknown","helper_host":"unknown",)"
              R"("helper_protocol":"not_ready","machine_control":"unknown",)"
              R"("matching_clean_builds":"unknown","desktop_ready":false})"
              "\n");
}

struct Answering : AppSocketSink {
    bool show() override { return true; }

    bool stage() override { return true; }

    bool quit() override { return true; }

    // Fixed health, which the strict run below reports as a confirmed tray and a helper host that
    // is not ready.
    std::optional<AppHealth> health() override { return AppHealth{1, this_build(), true, false}; }
};

TEST(Program, StatusSeesARunningApp) {
    TempDir dir;
    auto listener = publish_app_socket(dir / "cfg");
    ASSERT_TRUE(listener) << listener.error();
    Answering sink;
    std::thread server([&] {
        // One connection for each of the two status runs; if either did not connect, the join
        // below would wait forever.
        for (int i = 0; i < 2; ++i) {
            norvo_platform::UniqueFd c(::accept(listener->get(), nullptr, nullptr));
            serve_connection(c.get(), sink);
        }
    });
    auto cfg = " --isolated --config-dir " + (dir / "cfg").string();
    auto plain = run(dir, cfg + " status");
    auto strict = run(dir, cfg + " status --require-ready");
    server.join();
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.out.starts_with("app: running\n")) << plain.out;
    // A running app is enough for the plain status but not for --require-ready, which still exits
    // with 1.
    EXPECT_EQ(strict.status, 1);
    EXPECT_TRUE(strict.out.starts_with(
        R"({"schema":1,"app_event_loop":"confirmed","tray":"confirmed","helper_host":"not_ready",)"))
        << strict.out;
}

// Three early exits: --isolated without a config folder gives 2 and nothing on stdout, a missing
// display gives 1, and --version gives 0. The version text is literal and must change with the
// program's version.
TEST(Program, RoadsThatEndEarly) {
    TempDir dir;
    auto isolated_alone = run(dir, "--isolated status");
    EXPECT_EQ(isolated_alone.status, 2);
    EXPECT_TRUE(isolated_alone.out.empty());

    // No display in the empty environment: the window cannot be made.
    auto window = run(dir, "--isolated --no-helper --config-dir " + (dir / "cfg").string());
    EXPECT_EQ(window.status, 1);
    EXPECT_EQ(window.err, "norvo-app: window: cannot open the display\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "helper.sock"));

    auto version = run(dir, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "norvo-app 0.1.25\n");
}

}  // namespace
}  // namespace norvo_app::shell
