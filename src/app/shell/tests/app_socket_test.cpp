#include "app/shell/app_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "app/shell/line_io.hpp"
#include "app/shell/ownership.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app::shell {
namespace {

using norvo_base::testing::TempDir;
using norvo_platform::UniqueFd;

struct CountingSink : AppSocketSink {
    int shows = 0, stages = 0, quits = 0, healths = 0;
    std::optional<AppHealth> record{};

    bool show() override { return ++shows, false; }

    bool stage() override { return ++stages, false; }

    bool quit() override { return ++quits, false; }

    std::optional<AppHealth> health() override { return ++healths, record; }
};

// Sends `bytes` over one end of a socket pair, serves the other and gives what came back.
std::string serve_bytes(std::string const& bytes, AppSocketSink& sink, bool close_after = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd client(fds[0]), server(fds[1]);
    EXPECT_TRUE(line_io::write(client.get(), bytes));
    if (close_after) {
        ::shutdown(client.get(), SHUT_WR);
    }
    serve_connection(server.get(), sink);
    server.reset();
    return line_io::read_line(client.get(), 4096).value_or("");
}

TEST(AppSocket, AnswersTheRequestTable) {
    struct Case {
        std::string line;
        std::string answer;
        int shows, stages, quits;
    };

    Case const cases[] = {
        {"show\n", "ok\n", 1, 0, 0},
        {" show \n", "ok\n", 1, 0, 0},
        {"show\r\n", "ok\n", 1, 0, 0},
        {"Show\n", "ok\n", 0, 0, 0},
        {"ping\n", "ok\n", 0, 0, 0},
        {"stage-rehearsal\n", "ok\n", 0, 1, 0},
        {"replace\n", "replacing\n", 0, 0, 1},
        {std::string(127, 'a') + "\n", "ok\n", 0, 0, 0},
        {std::string(128, 'a') + "\n", "", 0, 0, 0},
        {"show", "", 0, 0, 0},
        {"\n", "ok\n", 0, 0, 0},
        {"", "", 0, 0, 0},
        {"sh\xffow\n", "", 0, 0, 0},
        {"health-v1\n", "", 0, 0, 0},
    };
    for (auto const& c : cases) {
        CountingSink sink;
        EXPECT_EQ(serve_bytes(c.line, sink), c.answer) << c.line;
        EXPECT_EQ(sink.shows, c.shows) << c.line;
        EXPECT_EQ(sink.stages, c.stages) << c.line;
        EXPECT_EQ(sink.quits, c.quits) << c.line;
    }
}

TEST(AppSocket, HealthAnswersTheRecordAsOneLine) {
    CountingSink sink;
    sink.record = AppHealth{1, Build{"0.1.25", "abcdef012345", false, BuildKind::dev}, true, false};
    auto answer = serve_bytes("health-v1\n", sink);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), '\n');
    EXPECT_EQ(parse_health(answer), sink.record);
}

TEST(AppSocket, PublishesPrivatelyAndReplacesAStaleFile) {
    TempDir dir;
    auto config = dir / "cfg";
    std::filesystem::create_directories(config);
    ::chmod(config.c_str(), 0755);
    dir.write("cfg/app.sock", "stale");
    auto listener = publish_app_socket(config);
    ASSERT_TRUE(listener) << listener.error();

    struct stat st {};

    ASSERT_EQ(::lstat((config / "app.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A real client over the published socket.
    CountingSink sink;
    std::thread server([&] {
        int conn = ::accept(listener->get(), nullptr, nullptr);
        UniqueFd c(conn);
        serve_connection(c.get(), sink);
    });
    EXPECT_TRUE(tell_running(config / "app.sock", "show"));
    server.join();
    EXPECT_EQ(sink.shows, 1);
}

TEST(AppSocket, ALinkAtTheSocketNameIsReplacedAndNoTemporaryStays) {
    TempDir dir;
    auto config = dir / "cfg";
    std::filesystem::create_directories(config);
    auto victim = dir.write("victim", "keep");
    std::filesystem::create_symlink(victim, config / "app.sock");
    auto listener = publish_app_socket(config);
    ASSERT_TRUE(listener) << listener.error();

    struct stat st {};

    ASSERT_EQ(::lstat((config / "app.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(norvo_platform::sys::read_file(victim).value_or("<unreadable>"), "keep");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(AppSocket, RefusesALinkedFolderAndALongPath) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto linked = publish_app_socket(dir / "link");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();

    auto deep = dir / std::string(100, 'd');
    auto long_path = publish_app_socket(deep);
    ASSERT_FALSE(long_path);
    EXPECT_NE(long_path.error().find("socket path is too long for a Unix socket"),
              std::string::npos)
        << long_path.error();
    EXPECT_FALSE(std::filesystem::exists(deep));
}

}  // namespace
}  // namespace norvo_app::shell
