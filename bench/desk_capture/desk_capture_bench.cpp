// One full-screen capture as the tools take it: a private Xvfb of 1920 × 1080, the X11 backend
// behind a helper host, and a client asking it for the display's pixels over helper.sock. Beside
// it, in the same run, `xwd -root -silent` and ImageMagick's `import -window root` grab the same
// screen. Prints the three medians and our ratio to xwd (goal: at most 1.5).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../support/table_row.hpp"
#include "base/testing/temp_dir.hpp"
#include "computer/helper_client.hpp"
#include "eye-macos/host.hpp"
#include "eye-x11/x11.hpp"

// Times repeated captures of one virtual screen through the helper, then whole runs of two
// command-line grabbers on the same display. The display number read back from Xvfb feeds
// everything after it: the host's options, the client's probe and the peers' arguments. The host
// must be up before the client probes, and the probe must name a display before a capture can be
// asked for. The exit code reports a failed setup or a failed capture of ours; a missing peer or a
// missed goal leaves it at 0.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace x11 = norvo_eye_x11;
namespace backend = norvo_computer::backend;

constexpr int runs = 15;

// Sorts its own copy, so the caller's order stays. The list must not be empty. With 15 runs the
// index is 15 / 2 = 7, the eighth value in order; an even count would give the upper of the two
// middle values.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Starts a program with its standard streams on /dev/null, `fd` (when not -1) the write end of
// a pipe whose read end is given back.
pid_t start(std::vector<std::string> const& args, int fd = -1, int* read_end = nullptr) {
    int ends[2] = {-1, -1};
    // Close-on-exec keeps both original pipe ends out of the started program; the copy made by
    // dup2 below does not carry that flag and survives.
    if (fd >= 0 && ::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (fd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
    }
    std::vector<char*> argv;
    for (auto const& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The first argument is used as the path itself, with no search through PATH, so callers pass
    // absolute paths.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end: while it stayed open, a child that died early would
    // never show up as end of file on the read end. A caller that passes `fd` must also pass
    // `read_end`.
    if (fd >= 0) {
        ::close(ends[1]);
        *read_end = ends[0];
    }
    return pid;
}

// Reaps the child, waiting again when a signal interrupts the wait. A child killed by a signal
// gives -1, so it can't be mistaken for a clean exit with 0.
int finish(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The display Xvfb reports on its descriptor 3, or none.
std::optional<std::string> start_xvfb(pid_t& pid) {
    int out = -1;
    pid = start({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                 "tcp", "-br", "-noreset"},
                3, &out);
    if (pid < 0) {
        return std::nullopt;
    }
    std::string line;
    // The number may arrive in pieces, so reading goes on until the newline. The 20 s limit
    // applies to each wait, and end of file or an error ends the loop as well.
    while (line.find('\n') == std::string::npos) {
        pollfd p{out, POLLIN, 0};
        char buf[64];
        if (::poll(&p, 1, 20000) <= 0) {
            break;
        }
        auto n = ::read(out, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    if (line.find('\n') == std::string::npos) {
        return std::nullopt;
    }
    // A report of "57\n" becomes ":57", the form that DISPLAY and the `-display` options take.
    return ":" + line.substr(0, line.find('\n'));
}

// The median time of a program's whole run, or none when it is missing or fails.
std::optional<double> peer_median(std::vector<std::string> const& args) {
    if (!std::filesystem::exists(args[0])) {
        std::printf("%s not found\n", args[0].c_str());
        return std::nullopt;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // The clock runs from before the spawn until the child is reaped, so a peer's time
        // includes its process start, its connection to the display and its exit.
        auto t0 = Clock::now();
        pid_t pid = start(args);
        // One failed run drops the peer altogether, so a median never rests on fewer than the full
        // 15 runs.
        if (pid < 0 || finish(pid) != 0) {
            std::printf("%s failed\n", args[0].c_str());
            return std::nullopt;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return median_ms(times);
}

}  // namespace

int main() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        std::printf("Xvfb not found: nothing measured\n");
        // A machine without Xvfb counts as nothing to measure, not as a failure.
        return 0;
    }
    x11::init_threads();
    pid_t xvfb = -1;
    auto display = start_xvfb(xvfb);
    if (!display) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The inner block makes the client, the host and the temporary folder go away while the
    // display still runs; Xvfb is ended only after it.
    int status = 0;
    {
        norvo_base::testing::TempDir dir;
        x11::Options options;
        options.display = *display;
        // A fixed answer: the session counts as active whatever the state of the desktop the
        // benchmark is started from.
        options.session = [] { return norvo_platform::WindowSession::active; };
        options.accessibility = x11::no_accessibility();
        auto host =
            norvo_eye_macos::host::HelperHost::start(dir / "helper.sock", x11::factory(options));
        if (!host) {
            std::fprintf(stderr, "helper host: %s\n", host.error().text.c_str());
            status = 1;
        } else {
            norvo_computer::helper::HelperClient client({.path = (dir / "helper.sock").string()});
            auto probe = client.probe();
            if (!probe || probe->displays.empty()) {
                std::fprintf(stderr, "probe failed\n");
                status = 1;
            }
            std::vector<double> ours;
            std::size_t bytes = 0;
            // A failed probe has already set the status, which skips this loop, so `displays[0]`
            // is read only when a display exists.
            for (int i = 0; status == 0 && i < runs; ++i) {
                auto t0 = Clock::now();
                auto frame = client.capture(backend::DisplayTarget{probe->displays[0].id}, false);
                if (!frame) {
                    std::fprintf(stderr, "capture failed: %s\n", frame.error().message.c_str());
                    status = 1;
                    break;
                }
                ours.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // Holds the size of the last frame, printed beside the median.
                bytes = frame->pixels.size();
            }
            if (status == 0) {
                double our = median_ms(ours);
                std::printf("capture 1920x1080 via helper.sock: median %.1f ms (%zu bytes)\n", our,
                            bytes);
                // The peers run only after our captures are finished, so they don't compete with
                // them for the machine.
                auto xwd = peer_median({"/usr/bin/xwd", "-display", *display, "-root", "-silent"});
                if (xwd) {
                    std::printf("xwd -root -silent:                 median %.1f ms\n", *xwd);
                }
                auto import = peer_median({"/usr/bin/import", "-display", *display, "-window",
                                           "root", (dir / "shot.miff").string()});
                if (import) {
                    std::printf("import -window root:               median %.1f ms\n", *import);
                }
                if (xwd) {
                    // With ours at 30 ms and xwd at 25 ms the ratio is 1.20 and the row passes; at
                    // 40 ms it is 1.60 and the row is marked as missed, though the exit code stays
                    // 0.
                    std::printf("ratio ours / xwd: %.2f (goal <= 1.5)\n", our / *xwd);
                    norvo_bench::table_row("screen capture 1920x1080 through the helper",
                                           norvo_bench::figure("%.1f ms", our),
                                           norvo_bench::figure("%.1f ms xwd", *xwd), our / *xwd,
                                           "at most 1.5x", our / *xwd <= 1.5);
                } else {
                    std::printf("no xwd: no ratio\n");
                }
            }
            (*host)->shutdown();
        }
    }
    ::kill(xvfb, SIGTERM);
    // Waits for Xvfb to exit after the signal, so no zombie is left; its exit status does not
    // matter here.
    finish(xvfb);
    return status;
}
