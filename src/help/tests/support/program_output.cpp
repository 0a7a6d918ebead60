#include "help/tests/support/program_output.hpp"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo_help::testing {

namespace {

// The program's path and its arguments, as execv takes them; `words` holds the texts.
std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Reads until the other end is closed (EIO on a terminal whose child has gone), then reaps.
std::string drain(int fd, pid_t pid) {
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // Bounded for a machine whose every core is busy; the help is written at once.
        if (::poll(&p, 1, 120'000) <= 0) {
            ADD_FAILURE() << "no end of output within 120 s";
            break;
        }
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return out;
}

}  // namespace

std::string output_on_terminal(std::filesystem::path const& program,
                               std::vector<std::string> const& args, unsigned short columns) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto argv = argv_of(words);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 50;
    int controller = -1;
    pid_t const pid = ::forkpty(&controller, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return {};
    }
    if (pid == 0) {
        ::unsetenv("COLUMNS");
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    auto out = drain(controller, pid);
    ::close(controller);
    // The terminal writes each line end as "\r\n".
    std::string text;
    for (char c : out) {
        if (c != '\r') {
            text += c;
        }
    }
    return text;
}

std::string output_through_pipe(std::filesystem::path const& program,
                                std::vector<std::string> const& args,
                                std::optional<std::string> const& columns) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    auto argv = argv_of(words);
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        if (columns) {
            ::setenv("COLUMNS", columns->c_str(), 1);
        } else {
            ::unsetenv("COLUMNS");
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    auto out = drain(fds[0], pid);
    ::close(fds[0]);
    return out;
}

}  // namespace norvo_help::testing
