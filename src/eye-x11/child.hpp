#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// The small programs the backend runs (the clipboard tool, the app launchers), each with the
/// backend's own display in its environment.
namespace norvo_eye_x11::child {

struct Run {
    std::filesystem::path program;
    std::vector<std::string> args{};
    /// Set in the child's environment over the inherited value ("NAME=value").
    std::vector<std::string> environment{};
    /// Written to its standard input, which is then closed; none: /dev/null.
    std::optional<std::string> input{};
    /// Read its standard output until it ends; otherwise it goes to /dev/null.
    bool keep_output = false;
    /// How long to wait for it. Past this the child is killed, unless `leave_running`.
    std::chrono::milliseconds timeout{10000};
    /// A child still running at the time-out is left to run (and reaped once it ends) rather
    /// than killed.
    bool leave_running = false;
};

struct Ended {
    /// The exit status; -1 when a signal ended it, or when it was left running.
    int status = -1;
    bool still_running = false;
    std::string output{};
    /// What it wrote to its standard error (read from a file, so that programs it starts may
    /// keep the descriptor open).
    std::string error_output{};
    /// Why writing `input` failed (the reader left early, say); none when all of it went.
    std::optional<std::string> input_error{};
};

/// Runs the program and waits for it. Fails with the system error's text when it cannot be
/// started.
std::expected<Ended, std::string> run(Run const& run);

}  // namespace norvo_eye_x11::child
