#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

/// The typed command line of `norvo`: what a successful parse yields. Plain values; texts are
/// valid UTF-8, paths keep the bytes the system passed and are never empty.
namespace norvo_machine::cli {

using Path = std::filesystem::path;

/// The value of `setup --install-profile`, written "cli".
enum class InstallProfile { cli };

/// What `norvo key` does besides printing the key.
struct KeyAction {
    struct Export {
        bool yes = false;
        bool operator==(Export const&) const = default;
    };

    std::variant<Export> value;
    bool operator==(KeyAction const&) const = default;
};

/// The arguments of `norvo expose`.
struct ExposeArgs {
    std::optional<std::uint16_t> port{};
    bool public_ = false;  // `--public`; `public` is a C++ keyword
    std::optional<std::string> name{};
    bool list = false;
    std::optional<std::string> stop{};
    bool operator==(ExposeArgs const&) const = default;
};

/// The subcommands of `norvo capability`.
struct CapabilityCommand {
    struct List {
        bool json = false;
        bool operator==(List const&) const = default;
    };

    struct Add {
        Path file;
        bool operator==(Add const&) const = default;
    };

    struct Approve {
        std::string name;
        bool operator==(Approve const&) const = default;
    };

    struct Revoke {
        std::string name;
        bool operator==(Revoke const&) const = default;
    };

    std::variant<List, Add, Approve, Revoke> value;
    bool operator==(CapabilityCommand const&) const = default;
};

/// One step of `norvo signin`.
struct SigninStep {
    struct Email {
        std::string email;
        bool operator==(Email const&) const = default;
    };

    struct Code {
        std::string email;
        std::string code;
        bool operator==(Code const&) const = default;
    };

    struct SecondFactor {
        std::string attempt;
        std::string code;
        bool operator==(SecondFactor const&) const = default;
    };

    std::variant<Email, Code, SecondFactor> value;
    bool operator==(SigninStep const&) const = default;
};

/// The subcommands of `norvo config`.
struct ConfigCommand {
    struct Show {
        std::vector<std::string> request{};
        bool operator==(Show const&) const = default;
    };

    struct Migrate {
        bool dry_run = false;
        std::optional<Path> rollback{};
        bool operator==(Migrate const&) const = default;
    };

    struct Set {
        std::string key;
        std::string value;
        bool operator==(Set const&) const = default;
    };

    std::variant<Show, Migrate, Set> value;
    bool operator==(ConfigCommand const&) const = default;
};

/// The six subcommands of `norvo service`, in the group's order. `request` always holds the
/// `--request` texts exactly as typed; the bodies read them.
struct ServiceCommand {
    struct RenderMacos {
        std::string component;
        std::string label;
        Path output;
        Path program;
        Path log;
        bool dry_run = false;
        std::vector<std::string> request{};
        bool operator==(RenderMacos const&) const = default;
    };

    struct RenderMacosGeneration {
        std::string component;
        std::string label;
        Path output;
        Path launcher;
        Path root;
        Path executable;
        std::vector<std::string> target_args{};
        Path log;
        bool dry_run = false;
        std::vector<std::string> request{};
        bool operator==(RenderMacosGeneration const&) const = default;
    };

    struct ReconcileMacos {
        std::string component;
        std::string label;
        Path plist;
        Path program;
        bool apply = false;
        std::vector<std::string> request{};
        bool operator==(ReconcileMacos const&) const = default;
    };

    struct UpdateMacosSingleFile {
        std::string component = "daemon";
        std::string label;
        Path plist;
        Path program;
        Path root;
        Path manifest;
        Path artifact;
        std::optional<std::string> architecture{};
        std::string transaction_id;
        std::optional<Path> journal{};
        bool apply = false;
        std::optional<Path> helper_request{};
        bool launch_helper = false;
        std::uint8_t launch_attempts = 1;
        bool wait_helper = false;
        std::uint64_t wait_timeout_seconds = 300;
        std::optional<Path> updater_path{};
        std::vector<std::string> request{};
        bool operator==(UpdateMacosSingleFile const&) const = default;
    };

    struct UpdateLinuxSingleFile {
        std::string component = "daemon";
        std::string unit;
        Path program;
        Path root;
        Path manifest;
        Path artifact;
        std::optional<std::string> architecture{};
        std::string transaction_id;
        std::optional<Path> journal{};
        bool apply = false;
        std::optional<Path> helper_request{};
        bool launch_helper = false;
        std::uint8_t launch_attempts = 1;
        bool wait_helper = false;
        std::uint64_t wait_timeout_seconds = 300;
        std::optional<Path> updater_path{};
        std::vector<std::string> request{};
        bool operator==(UpdateLinuxSingleFile const&) const = default;
    };

    struct ReconcileSystemd {
        std::string component;
        std::string unit;
        Path unit_file;
        Path program;
        bool apply = false;
        std::vector<std::string> request{};
        bool operator==(ReconcileSystemd const&) const = default;
    };

    std::variant<RenderMacos, RenderMacosGeneration, ReconcileMacos, UpdateMacosSingleFile,
                 UpdateLinuxSingleFile, ReconcileSystemd>
        value;
    bool operator==(ServiceCommand const&) const = default;
};

/// One variant per command of `norvo`, in the order of definition and of the help listing.
struct Command {
    struct Key {
        bool show_where = false;
        std::optional<KeyAction> action{};
        bool operator==(Key const&) const = default;
    };

    struct Pair {
        std::string key;
        std::string note;
        bool operator==(Pair const&) const = default;
    };

    struct Unpair {
        std::string key;
        bool operator==(Unpair const&) const = default;
    };

    struct Pairs {
        bool operator==(Pairs const&) const = default;
    };

    struct Config {
        ConfigCommand command;
        bool operator==(Config const&) const = default;
    };

    struct Capability {
        CapabilityCommand command;
        bool operator==(Capability const&) const = default;
    };

    struct Expose {
        ExposeArgs args;
        bool operator==(Expose const&) const = default;
    };

    struct Service {
        ServiceCommand command;
        bool operator==(Service const&) const = default;
    };

    struct Control {
        std::string call;
        std::optional<std::string> args{};
        bool operator==(Control const&) const = default;
    };

    struct Update {
        bool check = false;
        bool status = false;
        bool now = false;
        std::optional<Path> from{};
        bool again = false;
        bool operator==(Update const&) const = default;
    };

    struct Setup {
        std::optional<InstallProfile> install_profile{};
        std::optional<std::string> server{};
        std::optional<std::string> name{};
        std::optional<std::string> install_code{};
        bool operator==(Setup const&) const = default;
    };

    struct Signin {
        SigninStep step;
        bool operator==(Signin const&) const = default;
    };

    struct Signout {
        bool operator==(Signout const&) const = default;
    };

    struct Uninstall {
        bool yes = false;
        bool operator==(Uninstall const&) const = default;
    };

    struct Run {
        std::optional<std::string> server{};
        std::optional<std::string> name{};
        std::optional<Path> ca_file{};
        bool keep_sessions = false;
        bool no_sessions = false;
        bool isolated = false;
        bool operator==(Run const&) const = default;
    };

    std::variant<Key, Pair, Unpair, Pairs, Config, Capability, Expose, Service, Control, Update,
                 Setup, Signin, Signout, Uninstall, Run>
        value;
    bool operator==(Command const&) const = default;

    /// True exactly for the fifteen command words (exact, case-sensitive).
    static bool has_subcommand(std::string_view word);
};

/// The result of a parse.
struct Cli {
    std::optional<Path> config_dir{};
    std::optional<Command> command{};  // absent when the line holds no command word
    bool operator==(Cli const&) const = default;
};

}  // namespace norvo_machine::cli
