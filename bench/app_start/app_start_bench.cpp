// The app's start as a person sees it: from exec to the first painted page (the screen polled
// for the page's white), and its idle memory (PSS of the app and WebKit's processes), each
// beside a bare GTK + WebKitGTK window measured in the same run on the same private Xvfb.
// Prints both medians and the ratios (goal: the app paints within 1 s).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Spawns each program seven times in a row on one Xvfb screen and reports medians. One X
// connection is shared by all runs: a white pixel at a fixed point stops the paint clock, and the
// same pixel turning dark again lets the next run begin. Memory is read from /proc over the whole
// process tree, since WebKit works in child processes. The bare window is measured first, then the
// app, with the same environment and the same steps.
constexpr int runs = 7;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Returns the child's pid, or -1 if the spawn failed. posix_spawn does not search PATH, so args[0]
// has to be a path. The child sees only `env`, nothing of the bench's own environment. A `keep` of
// 0 or more is duplicated to descriptor 3 in the child.
pid_t start(std::vector<std::string> const& args, std::vector<std::string> const& env,
            int keep = -1) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (keep >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, keep, 3);
    }
    // The pointers borrow from `args` and `env`, which outlive the spawn call; both arrays must
    // end in a null pointer.
    std::vector<char*> argv;
    for (auto const& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reaps the child, starting the wait again when a signal interrupts it.
void finish(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> start_xvfb(pid_t& pid) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return std::nullopt;
    }
    // With -displayfd the server picks a free display number and writes it to descriptor 3 once it
    // is ready, so no number is guessed and no sleep is needed. -br makes the root black, which
    // white_at relies on.
    pid = start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten",
                 "tcp", "-br"},
                {}, ends[1]);
    ::close(ends[1]);
    std::string line;
    char c;
    pollfd p{ends[0], POLLIN, 0};
    // The 20 s limit applies to each byte, not to the whole line. The bench's own write end is
    // closed by now, so a server that dies gives end of file instead of a full wait. The bytes
    // "99\n" become ":99".
    while (::poll(&p, 1, 20000) > 0 && ::read(ends[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(ends[0]);
    if (line.empty()) {
        return std::nullopt;
    }
    return ":" + line;
}

// Fetches a single pixel, which keeps polling cheap. Each 8-bit channel must be above 240, so
// 0xffffff passes and black fails.
bool white_at(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return false;
    }
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return ((p >> 16) & 0xff) > 240 && ((p >> 8) & 0xff) > 240 && (p & 0xff) > 240;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
    std::set<pid_t> found{root};
    bool grew = true;
    // /proc may list a child before its parent, so passes repeat until one adds nothing.
    while (grew) {
        grew = false;
        for (auto const& entry : fs::directory_iterator("/proc")) {
            auto name = entry.path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
                continue;
            }
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // The name in parentheses may itself hold spaces or parentheses, so the last ')' is
            // taken. From "42 (a) b) S 7" the rest is "S 7": the state, then the parent 7.
            auto close = text.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream rest(text.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            pid_t pid = std::stoi(name);
            if (found.contains(ppid) && found.insert(pid).second) {
                grew = true;
            }
        }
    }
    return {found.begin(), found.end()};
}

double pss_mb(pid_t root) {
    double kb = 0;
    // PSS splits each shared page among the processes mapping it, so the sum does not count shared
    // libraries several times over. A process that has gone adds nothing.
    for (pid_t pid : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            // The colon keeps lines such as "Pss_Anon:" out of the sum.
            if (line.starts_with("Pss:")) {
                kb += std::stod(line.substr(4));
            }
        }
    }
    return kb / 1024;
}

struct Measure {
    double paint_ms = 0;
    double pss = 0;
};

std::optional<Measure> once(Display* d, std::vector<std::string> const& args,
                            std::vector<std::string> const& env) {
    // The clock starts before the spawn, so process creation counts as part of the start.
    auto t0 = Clock::now();
    pid_t pid = start(args, env);
    if (pid < 0) {
        return std::nullopt;
    }
    std::optional<Measure> m;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
        if (white_at(d, 400, 300)) {
            // Sets paint_ms only; pss stays 0 until the idle reading below. The 5 ms poll bounds
            // how finely paint times can differ.
            m = Measure{std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (m) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
        m->pss = pss_mb(pid);
    }
    // The tree is collected in full before the first kill. Once the parent dies its children get
    // another parent and could no longer be found from `pid`.
    for (pid_t p : tree(pid)) {
        ::kill(p, SIGKILL);
    }
    finish(pid);
    // The screen goes back to black before the next start.
    while (white_at(d, 400, 300)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m;
}

// One run without a paint gives up the whole set. The two medians are taken separately, so they
// may come from different runs.
std::optional<Measure> medians(Display* d, std::vector<std::string> const& args,
                               std::vector<std::string> const& env) {
    std::vector<double> paint;
    std::vector<double> pss;
    for (int i = 0; i < runs; ++i) {
        auto m = once(d, args, env);
        if (!m) {
            std::printf("%s did not paint\n", args[0].c_str());
            return std::nullopt;
        }
        paint.push_back(m->paint_ms);
        pss.push_back(m->pss);
    }
    return Measure{median(paint), median(pss)};
}

}  // namespace

int main() {
    if (!fs::exists("/usr/bin/Xvfb")) {
        std::printf("Xvfb not found: nothing measured\n");
        return 0;
    }
    pid_t xvfb = -1;
    auto display = start_xvfb(xvfb);
    Display* d = display ? XOpenDisplay(display->c_str()) : nullptr;
    if (!d) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    norvo_base::testing::TempDir dir;
    fs::create_directories(dir / "home");
    std::vector<std::string> env = {"DISPLAY=" + *display, "HOME=" + (dir / "home").string(),
                                    "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"};
    auto bare = medians(d, {NORVO_BARE_WINDOW}, env);
    auto app = medians(
        d, {NORVO_APP_PROGRAM, "--isolated", "--config-dir", (dir / "cfg").string(), "--no-helper"},
        env);
    // Closed while the server still lives: Xlib's default handler ends the process when the
    // connection is lost.
    XCloseDisplay(d);
    ::kill(xvfb, SIGTERM);
    finish(xvfb);
    if (!bare || !app) {
        return 1;
    }
    std::printf("first paint: norvo-app %.0f ms, bare window %.0f ms, ratio %.2f (goal 1000 ms)\n",
                app->paint_ms, bare->paint_ms, app->paint_ms / bare->paint_ms);
    norvo_bench::table_row("norvo-app first paint", norvo_bench::figure("%.0f ms", app->paint_ms),
                           norvo_bench::figure("%.0f ms bare window", bare->paint_ms),
                           app->paint_ms / bare->paint_ms, "at most 1000 ms",
                           app->paint_ms <= 1000);
    std::printf("idle PSS: norvo-app %.0f MB, bare window %.0f MB, ratio %.2f\n", app->pss,
                bare->pss, app->pss / bare->pss);
    return 0;
}
