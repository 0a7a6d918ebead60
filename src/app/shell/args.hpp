#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/facts.hpp"

/// The command line of `norvo-app` and the locations every road of it receives.
namespace norvo_app::shell {

/// The page the window opens first.
enum class WindowPage {
    computer,
    tools,
    access,
    connections,
    history,
    tasks,
    processes,
    usage,
    settings,
    about,
    setup,
};

inline constexpr std::array<std::string_view, 11> window_page_names = {
    "computer",  "tools", "access",   "connections", "history", "tasks",
    "processes", "usage", "settings", "about",       "setup"};

std::optional<WindowPage> parse_window_page(std::string_view text);

struct StatusCommand {
    bool require_ready = false;
    bool operator==(StatusCommand const&) const = default;
};

struct Args {
    bool background = false;
    std::optional<std::filesystem::path> config_dir{};
    bool isolated = false;
    bool no_helper = false;
    bool no_ask = false;
    std::optional<WindowPage> page{};
    std::optional<std::string> dock{};
    std::optional<std::string> size{};
    std::optional<std::string> theme{};
    std::string machine_label = "example.norvo.machine";
    std::optional<std::filesystem::path> agents_dir{};
    std::optional<std::filesystem::path> owner_dir{};
    std::optional<std::filesystem::path> log{};
    std::optional<StatusCommand> status{};

    bool operator==(Args const&) const = default;
};

/// What ends the program before any road runs: help, the version, or a usage error.
struct ParseExit {
    int status = 0;     // 0 for help and the version, 2 for a usage error
    std::string out{};  // for standard output
    std::string err{};  // for standard error
};

/// Parses the process arguments; `args[0]` is the program's path and is not examined. Every
/// option is long and takes its value as the next word or after "=". Help is laid out
/// `help_width` columns wide. Prints nothing.
std::variant<Args, ParseExit> parse_args(std::vector<std::string> const& args,
                                         std::size_t help_width = 80);

struct Paths {
    std::filesystem::path config;
    std::filesystem::path agents;
    std::filesystem::path owner;
    std::filesystem::path log;
    std::filesystem::path lock;  // gui.lock

    bool operator==(Paths const&) const = default;
};

/// The five locations from the options and the platform facts, or the one-line message that
/// ends the program ("norvo-app: ...") when one cannot be found.
std::expected<Paths, std::string> resolve_paths(Args const& args,
                                                norvo_platform::Facts const& facts);

/// The numbers of a `--size` text, in order: the pieces between lowercase "x" that parse as
/// decimal floating-point numbers.
std::vector<double> parse_size(std::string_view text);

struct WindowSize {
    double width = 940;
    double height = 640;
    bool operator==(WindowSize const&) const = default;
};

/// The window's size in points: the `--size` value when it gives exactly two numbers of at
/// least 560 by 320, else 940 by 640.
WindowSize window_size(std::optional<std::string> const& size);

enum class Theme { system, light, dark };

/// Exactly "light" or "dark" forces that look; anything else follows the system.
Theme theme_of(std::optional<std::string> const& theme);

}  // namespace norvo_app::shell
