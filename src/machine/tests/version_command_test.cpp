// Runs the built program and checks what it prints for --version.

#include <cstdio>
#include <gtest/gtest.h>
#include <regex.h>
#include <string>
#include <sys/wait.h>

#include "buildinfo/version.hpp"

namespace {

struct Outcome {
    std::string out;
    int status = -1;
};

// Runs the program with `args` through the shell; `args` are trusted test texts.
Outcome run_program(std::string const& args) {
    // The status stays -1 when the shell cannot be started, so a check for a real exit code fails
    // as well.
    Outcome o;
    auto command = std::string("'") + NORVO_PROGRAM + "' " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return o;
    }
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        o.out.append(buffer, n);
    }
    // The pipe is read to its end first, then pclose waits for the shell and hands back its wait
    // status.
    int status = ::pclose(pipe);
    // A shell ended by a signal has no exit code; -1 lies outside the 0 to 255 that an exit can
    // give.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

bool matches(std::string const& text, char const* pattern) {
    regex_t re;
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    // Without REG_NEWLINE, ^ and $ match just at the ends of the whole text, so an extra line
    // before or after the expected one makes the match fail.
    bool found = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    ::regfree(&re);
    return found;
}

TEST(VersionCommand, PrintsTheNameAndTheVersionLineAndSucceeds) {
    auto o = run_program("--version 2>/dev/null");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(matches(o.out,
                        "^norvo [0-9]+\\.[0-9]+\\.[0-9]+ ([0-9a-f]{12}(-modified)?|unknown) "
                        "[0-9]{4}-[0-9]{2}-[0-9]{2} \\((release|debug)\\)\n$"))
        << o.out;
    EXPECT_EQ(o.out, fmt::format("norvo {}\n", norvo_buildinfo::VERSION));
}

TEST(VersionCommand, RefusesAnUnknownArgumentAsAUsageError) {
    // The order of the redirections matters: stderr is first pointed at the pipe, then stdout is
    // sent away, so `out` holds the error text alone.
    auto o = run_program("--frobnicate 2>&1 >/dev/null");
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.starts_with("norvo: ")) << o.out;
    EXPECT_NE(o.out.find("--frobnicate"), std::string::npos) << o.out;
}

}  // namespace
