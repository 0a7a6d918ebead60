#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "app/gtk/tests/support/virtual_display.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::gtk::testing {

/// Bounds a wait for something the app does; a hung app fails the test instead of hanging it.
inline constexpr auto patience = std::chrono::seconds{90};

/// The whole file, or "" when it does not read.
std::string slurp(std::filesystem::path const& p);

/// Asks `ready` every 100 ms until it holds or the patience runs out; its last answer.
template <class F>
bool eventually(F&& ready) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    return ready();
}

/// One norvo-app under its own session bus, with its output in files.
class App {
public:
    struct Options {
        std::string program = NORVO_APP_PROGRAM;
        bool isolated = true;
        /// Serves helper.sock; off by default (`--no-helper`).
        bool helper = false;
        /// Added to the app's environment ("NAME=value").
        std::vector<std::string> env{};
    };

    App(norvo_base::testing::TempDir const& dir, VirtualDisplay const& display, std::string name,
        std::vector<std::string> args)
        : App(dir, display, std::move(name), std::move(args), Options{}) {}

    App(norvo_base::testing::TempDir const& dir, VirtualDisplay const& display, std::string name,
        std::vector<std::string> args, Options options);

    ~App();
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    std::string out() const { return slurp(out_); }

    std::string err() const { return slurp(err_); }

    /// The pid the app printed in "READY pid={}", once it did.
    std::optional<pid_t> ready() const;

    int wait() { return wait_status(std::exchange(pid_, -1)); }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
};

}  // namespace norvo_app::gtk::testing
