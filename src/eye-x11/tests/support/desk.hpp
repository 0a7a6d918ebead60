#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

/// A private desktop for the tests of one program: an Xvfb server with one 1920x1080 screen and
/// a session bus of its own, started on first use and stopped when the program ends.
namespace norvo_eye_x11::testing {

struct Desk {
    /// The X display name, such as ":7".
    std::string display;
    /// The session bus address; empty when dbus-daemon could not be started.
    std::string bus_address;
    /// A folder that lives as long as the desk (the bus's socket and runtime files are there).
    std::filesystem::path folder;

    /// This process's environment with DISPLAY and DBUS_SESSION_BUS_ADDRESS pointing at the
    /// desk, for the programs a test starts ("NAME=value" entries).
    std::vector<std::string> child_environment() const;
};

/// One more Xvfb, its screen `screen` (such as "640x480x24"), with `extra` arguments (such as
/// "-extension", "XTEST"), stopped with the value.
class ExtraServer {
public:
    /// Nothing when Xvfb is missing or did not start.
    static std::unique_ptr<ExtraServer> start(std::vector<std::string> const& extra,
                                              std::string const& screen = "640x480x24");
    /// A server on the first free display number from `first` on, far above the numbers
    /// -displayfd hands out: once it is gone no other test's server takes its number, so a test
    /// can lose a server and bring it back. Tests give each their own `first`.
    static std::unique_ptr<ExtraServer> start_from(int first);
    ~ExtraServer();
    ExtraServer(ExtraServer const&) = delete;
    ExtraServer& operator=(ExtraServer const&) = delete;

    std::string const& display() const { return display_; }

private:
    ExtraServer(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}

    int pid_;
    std::string display_;
};

/// The desk, started on the first call; nullptr when Xvfb is not installed or failed to start,
/// with the reason in `why_not`.
Desk const* desk();
std::string const& why_not();

}  // namespace norvo_eye_x11::testing

/// Skips the running test when there is no desk, saying why.
#define NORVO_NEED_DESK()                                                                         \
    do {                                                                                          \
        if (::norvo_eye_x11::testing::desk() == nullptr) {                                        \
            GTEST_SKIP() << "no X server for this test: " << ::norvo_eye_x11::testing::why_not(); \
        }                                                                                         \
    } while (0)
