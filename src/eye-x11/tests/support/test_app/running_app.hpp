#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// The GTK test window as a running child of the test: started, watched line by line and
/// killed with the value.
namespace norvo_eye_x11::testing {

class RunningApp {
public:
    /// Starts the test app with `environment` ("NAME=value") set over this process's, and waits
    /// for its ready line. Fails with the reason.
    static std::unique_ptr<RunningApp> start(std::vector<std::string> const& environment,
                                             std::string& why);

    ~RunningApp();
    RunningApp(RunningApp const&) = delete;
    RunningApp& operator=(RunningApp const&) = delete;

    /// The app's X window and process.
    std::uint64_t window() const { return window_; }

    pid_t pid() const { return pid_; }

    /// Waits up to `limit` for the app to print `line`; true once it has (now or before).
    bool wait_for(std::string_view line,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    /// Every line the app printed so far.
    std::vector<std::string> const& lines();

    /// Stops and continues the app (SIGSTOP, SIGCONT).
    void stop();
    void resume();

private:
    RunningApp(pid_t pid, int output) : pid_(pid), output_(output) {}

    // Reads what the app printed within `wait_ms`; false at the end of its output.
    bool read(int wait_ms);

    pid_t pid_;
    int output_;
    std::uint64_t window_ = 0;
    std::string pending_;
    std::vector<std::string> lines_;
};

}  // namespace norvo_eye_x11::testing
