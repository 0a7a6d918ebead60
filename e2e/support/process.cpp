#include "e2e/support/process.hpp"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/sys.hpp"

namespace norvo_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a wait looks again: short enough that a journey never waits much past its event.
constexpr auto poll_interval = 10ms;

int open_output(fs::path const& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    return fd;
}

// Writes a fixed text after fork, where nothing may allocate.
void say(int fd, char const* text) {
    auto n = ::write(fd, text, std::strlen(text));
    (void)n;
}

std::string decode(int status) {
    if (status == -1) {
        return "still running";
    }
    return "status " + std::to_string(status);
}

std::atomic<unsigned> started{0};

}  // namespace

fs::path program(std::string_view name) { return fs::path(NORVO_E2E_BIN_DIR) / name; }

void install_copy(fs::path const& from, fs::path const& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

Process::Process(Owner const& owner, Launch launch) : launch_(std::move(launch)) {
    if (launch_.label.empty()) {
        launch_.label = launch_.program.filename().string();
    }
    auto const n = started.fetch_add(1);
    out_path_ = owner.root() / (launch_.label + "." + std::to_string(n) + ".out");
    err_path_ = owner.root() / (launch_.label + "." + std::to_string(n) + ".err");

    // Everything the child needs is made before the fork.
    std::vector<std::string> args;
    args.push_back(launch_.program.string());
    args.insert(args.end(), launch_.args.begin(), launch_.args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> texts;
    for (auto const& [k, v] : launch_.environment) {
        texts.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& t : texts) {
        envp.push_back(t.data());
    }
    envp.push_back(nullptr);
    std::string const cwd = launch_.cwd.value_or(owner.home()).string();
    bool const drop = owner.dropped() && !launch_.as_root;
    uid_t const uid = owner.uid();
    gid_t const gid = owner.gid();
    pid_t const parent = ::getpid();

    int const null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int const out_fd = open_output(out_path_);
    int const err_fd = open_output(err_path_);
    std::string slave_name;
    if (launch_.terminal) {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) {
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
        slave_name = ::ptsname(terminal_);
        // The owner opens the terminal after the drop.
        if (drop && ::chown(slave_name.c_str(), uid, gid) != 0) {
            throw std::system_error(errno, std::generic_category(), "chown " + slave_name);
        }
    }
    bool const on_terminal = launch_.terminal;

    pid_t pid = ::fork();
    if (pid < 0) {
        int const e = errno;
        ::close(null_fd);
        ::close(out_fd);
        ::close(err_fd);
        throw std::system_error(e, std::generic_category(), "fork");
    }
    if (pid == 0) {
        if (on_terminal) {
            ::setsid();
            int tty = ::open(slave_name.c_str(), O_RDWR);
            if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
                say(err_fd, "e2e: could not open the terminal\n");
                ::_exit(127);
            }
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
        } else {
            ::setpgid(0, 0);
            ::dup2(null_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        if (drop) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(uid, uid, uid) != 0) {
                say(2, "e2e: could not drop to the unprivileged user\n");
                ::_exit(127);
            }
        }
        // A test that dies leaves no program behind (set after the drop, which clears it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (::chdir(cwd.c_str()) != 0) {
            say(2, "e2e: could not enter the working folder\n");
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        say(2, "e2e: exec failed: ");
        say(2, std::strerror(errno));
        say(2, "\n");
        ::_exit(127);
    }
    // Both sides set the group, so that a kill right after the fork reaches it.
    if (!on_terminal) {
        ::setpgid(pid, pid);
    }
    ::close(null_fd);
    ::close(err_fd);
    pid_ = pid;
    if (!on_terminal) {
        ::close(out_fd);
        return;
    }
    copier_.emplace([this, out_fd] {
        char buffer[4096];
        for (;;) {
            pollfd p{.fd = terminal_, .events = POLLIN, .revents = 0};
            int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (ready <= 0) {
                if (stopping_) {
                    break;
                }
                continue;
            }
            auto n = ::read(terminal_, buffer, sizeof buffer);
            if (n <= 0) {
                // EIO: every holder of the terminal's other side has gone.
                break;
            }
            auto written = ::write(out_fd, buffer, static_cast<std::size_t>(n));
            (void)written;
        }
        ::close(out_fd);
    });
}

Process::~Process() {
    kill_group();
    stopping_ = true;
    if (copier_) {
        copier_->join();
    }
    if (terminal_ >= 0) {
        ::close(terminal_);
    }
}

bool Process::type(std::string_view text) {
    if (terminal_ < 0) {
        return false;
    }
    return norvo_platform::sys::write_all(terminal_, text).has_value();
}

std::string Process::out() const { return read_text(out_path_); }

std::string Process::err() const { return read_text(err_path_); }

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds bound) {
    return wait_until(
               [&] {
                   if (out().find(text) != std::string::npos ||
                       err().find(text) != std::string::npos) {
                       return true;
                   }
                   // Once ended, what it wrote is all there will be.
                   if (status()) {
                       return out().find(text) != std::string::npos ||
                              err().find(text) != std::string::npos;
                   }
                   return false;
               },
               bound) &&
           (out().find(text) != std::string::npos || err().find(text) != std::string::npos);
}

std::optional<int> Process::status() const {
    if (status_ || pid_ < 0) {
        return status_;
    }
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return status_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds bound) {
    wait_until([&] { return status().has_value(); }, bound);
    return status();
}

void Process::signal(int sig) const {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, sig);
    }
}

void Process::kill_group() {
    if (pid_ <= 0) {
        return;
    }
    // The group goes too when its leader has ended: helpers it started stay in it.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
}

std::string Process::dump() const {
    std::ostringstream text;
    text << "==== " << launch_.label << " (pid " << pid_ << "): " << launch_.program.string();
    for (auto const& a : launch_.args) {
        text << ' ' << a;
    }
    text << "\n---- " << decode(status_.value_or(-1)) << "\n---- stdout:\n"
         << out() << "\n---- stderr:\n"
         << err() << "\n==== end of " << launch_.label << "\n";
    return text.str();
}

Finished run(Owner const& owner, Launch launch, std::chrono::milliseconds bound) {
    Process process(owner, std::move(launch));
    auto status = process.wait_exit(bound);
    if (!status) {
        process.kill_group();
    }
    return Finished{.status = status.value_or(-1), .out = process.out(), .err = process.err()};
}

bool wait_until(std::function<bool()> const& ready, std::chrono::milliseconds bound) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

bool wait_for_file(fs::path const& path, std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
            std::error_code ec;
            return fs::exists(fs::symlink_status(path, ec));
        },
        bound);
}

bool wait_for_no_file(fs::path const& path, std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
            std::error_code ec;
            return !fs::exists(fs::symlink_status(path, ec));
        },
        bound);
}

bool wait_for_text(fs::path const& path, std::string_view text, std::chrono::milliseconds bound) {
    return wait_until([&] { return read_text(path).find(text) != std::string::npos; }, bound);
}

bool wait_for_socket(fs::path const& path, std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            auto const text = path.string();
            if (text.size() >= sizeof(address.sun_path)) {
                return false;
            }
            std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return false;
            }
            bool const up =
                ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
            ::close(fd);
            return up;
        },
        bound);
}

std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace norvo_e2e
