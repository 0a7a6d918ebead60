#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "lifecycle/tool_runner.hpp"

#ifndef NORVO_LIFECYCLE_SUPPORT
#error "NORVO_LIFECYCLE_SUPPORT names the folder of the fake programs"
#endif

namespace norvo_lifecycle::test_support {

/// A clock that moves only when something sleeps on it.
class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    void sleep(std::chrono::milliseconds duration) override {
        now_ += duration;
        slept_ += duration;
        if (duration != tool_poll) {
            pauses_ += duration;
        }
    }

    std::chrono::milliseconds slept() const { return slept_; }

    /// The time slept other than the pauses between polls of a running program.
    std::chrono::milliseconds pauses() const { return pauses_; }

private:
    std::chrono::steady_clock::time_point now_{};
    std::chrono::milliseconds slept_{0};
    std::chrono::milliseconds pauses_{0};
};

/// A folder holding the fake launchctl, systemctl, ps and codesign (linked from the support
/// folder) with their state files, and the Tools that find them there.
class FakeTools {
public:
    FakeTools() {
        std::filesystem::create_directory(bin());
        for (auto name : {"launchctl", "systemctl", "ps", "codesign"}) {
            std::filesystem::create_symlink(
                std::filesystem::path(NORVO_LIFECYCLE_SUPPORT) / (std::string("fake_") + name),
                bin() / name);
        }
    }

    ~FakeTools() {
        // A child the fake systemctl started.
        std::ifstream pid(bin() / "main.pid");
        int n = 0;
        if (pid >> n && n > 0) {
            ::kill(n, SIGKILL);
        }
    }

    std::filesystem::path bin() const { return dir_.path() / "bin"; }

    Tools tools() {
        return Tools{.search_path = bin().native(),
                     .ps = bin() / "ps",
                     .codesign = bin() / "codesign",
                     .clock = &clock_};
    }

    /// Writes a state file of the fakes.
    void put(std::string const& name, std::string const& text) {
        std::ofstream(bin() / name, std::ios::trunc) << text;
    }

    void remove(std::string const& name) { std::filesystem::remove(bin() / name); }

    /// One entry per call the fake logged in `name` ("launchctl.log", "systemctl.log", ...).
    std::vector<std::string> log(std::string const& name) const {
        std::ifstream in(bin() / name);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    void clear_log(std::string const& name) { std::filesystem::remove(bin() / name); }

    std::filesystem::path path(std::string const& name) const { return dir_.path() / name; }

    norvo_base::testing::TempDir& dir() { return dir_; }

    FakeClock& clock() { return clock_; }

private:
    norvo_base::testing::TempDir dir_;
    FakeClock clock_;
};

}  // namespace norvo_lifecycle::test_support
