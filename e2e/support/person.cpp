#include "e2e/support/person.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace norvo_e2e {

namespace {

[[noreturn]] void die_in_child(char const* step) {
    char const* text = std::strerror(errno);
    (void)!::write(2, step, std::strlen(step));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, text, std::strlen(text));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string Finished::said() const {
    return fmt::format("exit {}\n--- stdout ---\n{}\n--- stderr ---\n{}", status, out, err);
}

std::string read_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Child::Child(Invocation const& invocation) : invocation_(invocation) {
    auto argv_texts = invocation_.argv;
    auto env_texts = invocation_.env;
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    std::string slave_name;
    if (invocation_.typed) {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) {
            throw std::runtime_error("cannot open a terminal");
        }
        slave_name = ::ptsname(terminal_);
        // Typed answers are not echoed back: nobody reads this side.
        termios modes{};
        ::tcgetattr(terminal_, &modes);
        modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(terminal_, TCSANOW, &modes);
        if (!invocation_.keep_user) {
            (void)!::chown(slave_name.c_str(), nobody_uid, nobody_gid);
        }
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        ::setsid();
        int in =
            slave_name.empty() ? ::open("/dev/null", O_RDONLY) : ::open(slave_name.c_str(), O_RDWR);
        int out = ::open(invocation_.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(invocation_.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) {
            die_in_child("open the standard streams");
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!invocation_.keep_user) {
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(nobody_gid, nobody_gid, nobody_gid) != 0 ||
                ::setresuid(nobody_uid, nobody_uid, nobody_uid) != 0) {
                die_in_child("drop to the unprivileged user");
            }
        }
        if (::chdir(invocation_.cwd.c_str()) != 0) {
            die_in_child("chdir");
        }
        ::execve(argv[0], argv.data(), envp.data());
        die_in_child("execve");
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (invocation_.typed) {
        (void)!::write(terminal_, invocation_.typed->data(), invocation_.typed->size());
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (terminal_ >= 0) {
        ::close(terminal_);
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

Finished Child::wait(std::chrono::seconds bound) {
    Finished finished;
    pollfd ready{.fd = pidfd_, .events = POLLIN, .revents = 0};
    int const waited = ::poll(&ready, 1, static_cast<int>(bound.count() * 1000));
    int status = 0;
    if (waited == 1 && ::waitpid(pid_, &status, 0) == pid_) {
        finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    } else {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    finished.out = read_text(invocation_.out);
    finished.err = read_text(invocation_.err);
    return finished;
}

Finished run(Invocation const& invocation, std::chrono::seconds bound) {
    Child child(invocation);
    return child.wait(bound);
}

bool eventually(std::function<bool()> const& done, std::chrono::seconds bound) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return true;
}

bool alive(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    auto const stat = read_text(fmt::format("/proc/{}/stat", pid));
    auto const close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    char const state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

void give_to_nobody(std::filesystem::path const& path) {
    (void)!::lchown(path.c_str(), nobody_uid, nobody_gid);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
            (void)!::lchown(entry.path().c_str(), nobody_uid, nobody_gid);
        }
    }
}

}  // namespace norvo_e2e
