/*
 * Starts a program under its own D-Bus session and follows it through two output files. The
 * constructor lays out the folders and files first, since spawn() hands the child only the
 * environment listed here. Afterwards pid_ stands for dbus-run-session, the leader of the process
 * group, while ready() reports the pid the program itself printed.
 */
#include "app/gtk/tests/support/app.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/testing/session_bus.hpp"

namespace norvo_app::gtk::testing {

namespace fs = std::filesystem;

std::string slurp(fs::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

App::App(norvo_base::testing::TempDir const& dir, VirtualDisplay const& display, std::string name,
         std::vector<std::string> args, Options options)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    {
        std::ofstream(dir / "lsan.supp") << "leak:libfontconfig\n"
                                            "leak:libjavascriptcoregtk\n"
                                            "leak:libdbus\n";
    }
    std::vector<std::string> argv = {
        "/usr/bin/dbus-run-session",
        "--config-file=" + norvo_base::testing::session_bus_config(dir.path()).string(), "--",
        options.program};
    if (options.isolated) {
        argv.insert(argv.end(), {"--isolated", "--config-dir", (dir / "cfg").string()});
    }
    if (!options.helper) {
        argv.push_back("--no-helper");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // The complete environment: spawn() passes on nothing from the test's own, so a variable the
    // program needs has to come from here or from options.env.
    std::vector<std::string> env = {"DISPLAY=" + display.name(),
                                    "HOME=" + (dir / "home").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "PATH=/usr/bin:/bin",
                                    "NO_AT_BRIDGE=1",
                                    "LSAN_OPTIONS=suppressions=" + (dir / "lsan.supp").string()};
    env.insert(env.end(), options.env.begin(), options.env.end());
    pid_ = spawn(argv, env, out_, err_);
}

App::~App() {
    // After wait() pid_ is -1 and there is nothing left to end. Otherwise the leader is killed
    // first, because wait_status() blocks until it ends before killing the rest of the group.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_status(pid_);
    }
}

std::optional<pid_t> App::ready() const {
    std::optional<pid_t> pid;
    eventually([&] {
        auto text = out();
        auto at = text.find("READY pid=");
        // The line counts only with its newline, as a poll may catch the file half written. "READY
        // pid=" has 10 characters, so "READY pid=412\n" gives 412.
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
            return false;
        }
        pid = std::stoi(text.substr(at + 10));
        return true;
    });
    return pid;
}

}  // namespace norvo_app::gtk::testing
