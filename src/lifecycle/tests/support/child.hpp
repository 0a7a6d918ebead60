#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace norvo_lifecycle::test_support {

/// A child process with pipes on its standard input and output. Destroying it closes its input
/// and reaps it, killing it first if it is still running.
class Child {
public:
    Child(std::filesystem::path const& program, std::vector<std::string> const& args);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return pid_; }

    /// One line of the child's output without its line feed; empty at end of output.
    std::string read_line();
    /// Closes the child's standard input and waits for it; returns its exit status.
    int finish();
    /// Waits for the child with its standard input still open; returns its exit status.
    int wait_exit();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

}  // namespace norvo_lifecycle::test_support
