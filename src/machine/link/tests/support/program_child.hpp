#pragma once

// Starting a built program, such as `norvo run`, as a child of a program test and waiting for
// its end.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvo_machine::link::testing {

/// How a child starts: `args[0]` is the program's path, `env` its whole environment.
struct ProgramStart {
    std::vector<std::string> args{};
    std::map<std::string, std::string> env{};
    /// Standard error, and standard output unless `out` is set, go to this file (truncated).
    std::filesystem::path err{};
    /// A descriptor standard output goes to instead; -1: `err`.
    int out = -1;
    /// The folder the child starts in; empty: ours.
    std::filesystem::path cwd{};
};

/// Starts the child with standard input on /dev/null; -1 when fork failed.
inline pid_t start_program(ProgramStart how) {
    std::vector<char*> argv;
    for (auto& a : how.args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> texts;
    for (auto const& [k, v] : how.env) {
        texts.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& t : texts) {
        envp.push_back(t.data());
    }
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int fd = ::open(how.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(how.out >= 0 ? how.out : fd, 1);
        ::dup2(fd, 2);
        if (!how.cwd.empty()) {
            ::chdir(how.cwd.c_str());
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

/// Waits for the child, at most `bound`; kills it and gives -1 when it has not ended by then.
/// A child that ended gives its exit status, or 128 and the signal that ended it.
inline int wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    auto const until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

}  // namespace norvo_machine::link::testing
