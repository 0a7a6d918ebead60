// The web view's rules on a real page: only the front end's top frame posts, no frame or page
// outside the front end is ever requested, and web links go to the browser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "app/gtk/address.hpp"
#include "app/gtk/tests/support/virtual_display.hpp"
#include "app/gtk/web_view.hpp"
#include "base/testing/session_bus.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::gtk {
namespace {

namespace fs = std::filesystem;

TEST(Address, WhatEachNavigationBecomes) {
    struct Case {
        std::string uri;
        bool clicked;
        Navigation becomes;
    };

    for (auto const& c : std::vector<Case>{
             {"app://localhost/computer", false, Navigation::allow},
             {"app://localhost/activity/tasks?dock=claude-code", true, Navigation::allow},
             {"app://localhost.example/", false, Navigation::refuse},
             {"app://localhost@evil/", false, Navigation::refuse},
             {"app://other/", true, Navigation::refuse},
             {"https://example.test/", true, Navigation::browser},
             {"http://127.0.0.1:8080/", true, Navigation::browser},
             {"https://example.test/", false, Navigation::refuse},
             {"file:///etc/passwd", true, Navigation::refuse},
             {"javascript:alert(1)", true, Navigation::refuse},
             {"about:blank", false, Navigation::refuse},
             {"", false, Navigation::refuse}}) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(navigation(c.uri, c.clicked), c.becomes);
    }
}

std::string slurp(fs::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WebView, OnlyTheFrontEndLoadsAndWebLinksGoToTheBrowser) {
    norvo_base::testing::TempDir dir;
    testing::VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());

    // A loopback server the page tries to reach in every way it can.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    auto port = std::to_string(ntohs(addr.sin_port));

    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    auto probe = testing::spawn(
        {"/usr/bin/dbus-run-session",
         "--config-file=" + norvo_base::testing::session_bus_config(dir.path()).string(), "--",
         NORVO_VIEW_PROBE, port},
        {"DISPLAY=" + display.name(), "HOME=" + dir.path().string(),
         "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"},
        dir / "probe.out", dir / "probe.err");
    EXPECT_EQ(testing::wait_status(probe), 0) << slurp(dir / "probe.err");
    int connections = 0;
    while (true) {
        int c = ::accept(server, nullptr, nullptr);
        if (c < 0) {
            break;
        }
        ++connections;
        ::close(c);
    }
    ::close(server);
    EXPECT_EQ(connections, 0);

    std::vector<std::string> lines;
    std::istringstream out(slurp(dir / "probe.out"));
    for (std::string line; std::getline(out, line);) {
        // The session bus's services share the output.
        if (line.starts_with("message: ") || line.starts_with("open: ")) {
            lines.push_back(line);
        }
    }
    std::sort(lines.begin(), lines.end());
    // Windows a script opens without a person's gesture are blocked by the engine before any
    // decision, so only the clicked link reaches the browser.
    EXPECT_EQ(lines, (std::vector<std::string>{"message: done", "message: top:object",
                                               "open: https://example.test/page"}));
}

}  // namespace
}  // namespace norvo_app::gtk
