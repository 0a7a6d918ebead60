/*
 * Starts a program with its standard input and output on pipes, lets a test read the output line
 * by line, and reaps the process. The constructor keeps one end of each pipe for the parent;
 * finish() closes the input end and then waits through wait_exit(), whose reset of pid_ tells the
 * destructor that nothing is left to kill.
 */
#include "lifecycle/tests/support/child.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/assert.hpp"

extern char** environ;

namespace norvo_lifecycle::test_support {

Child::Child(std::filesystem::path const& program, std::vector<std::string> const& args) {
    int in[2];
    int out[2];
    // Close-on-exec drops the original pipe ends in the child while the dup2 copies survive; an
    // inherited write end of its own input would keep it from ever seeing end of file.
    NORVO_ASSERT(::pipe2(in, O_CLOEXEC) == 0);
    NORVO_ASSERT(::pipe2(out, O_CLOEXEC) == 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, name.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    NORVO_ASSERT(rc == 0);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
    if (to_child_ >= 0) {
        ::close(to_child_);
    }
    if (from_child_ >= 0) {
        ::close(from_child_);
    }
}

std::string Child::read_line() {
    std::string line;
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

int Child::finish() {
    if (to_child_ >= 0) {
        ::close(to_child_);
        to_child_ = -1;
    }
    return wait_exit();
}

int Child::wait_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

}  // namespace norvo_lifecycle::test_support
