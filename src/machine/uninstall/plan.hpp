#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "keystore/account.hpp"
#include "keystore/key_store.hpp"
#include "lifecycle/systemctl.hpp"
#include "platform/os.hpp"

/// Removing the product for the current user: the plan of what exists, its checks, and its
/// execution in a fixed order with the running program last.
namespace norvo_machine::uninstall {

/// Which of the product's programs a service or a lock belongs to.
enum class Program { machine, app, helper };

/// "the machine (norvo run)", "the NORVO app", "the permission helper".
std::string_view description(Program p);

struct Service {
    std::filesystem::path path;
    std::string label;
    Program program;
};

struct UninstallError {
    struct Running {
        std::string what;
        std::filesystem::path lock;
    };

    struct Remove {
        std::filesystem::path path;
        std::string source;
    };

    struct Lock {
        std::string text;
    };

    struct Keychain {
        std::string text;
    };

    struct StillRunning {
        std::string what;
    };

    /// The config folder in use is not one uninstall may remove whole.
    struct NotConfig {
        std::filesystem::path path;
    };

    /// The config folder in use is the home folder or holds it (`resolved` is where the path
    /// leads).
    struct HoldsHome {
        std::filesystem::path path;
        std::filesystem::path resolved;
        std::filesystem::path home;
    };

    /// Where the config folder in use leads could not be told, or changed after the plan.
    struct Unresolved {
        std::filesystem::path path;
        std::string text;
    };

    /// A planned removal that the user cannot make: its folder cannot be written.
    struct CannotRemove {
        std::filesystem::path path;
        std::filesystem::path folder;
        std::string text;
    };

    std::variant<Running, Remove, Lock, Keychain, StillRunning, NotConfig, HoldsHome, Unresolved,
                 CannotRemove>
        v;

    std::string message() const;
};

template <class T>
using UninstallResult = std::expected<T, UninstallError>;

/// What the command gathers from the platform facts.
struct Inputs {
    std::optional<std::uint32_t> uid{};
    std::filesystem::path config;                      // the config folder in use
    std::optional<std::filesystem::path> canonical{};  // the default config folder
    std::optional<std::filesystem::path> app_data{};   // holds gui.lock
    std::optional<std::filesystem::path> agents{};
    std::optional<std::filesystem::path> owner{};
    std::optional<std::filesystem::path> log{};
    std::filesystem::path home;
    std::filesystem::path root = "/";
    std::optional<std::filesystem::path> program{};  // the running program, canonical
    std::optional<std::filesystem::path> bundle{};   // the app bundle around it
    bool development = false;
    norvo_platform::Os os = norvo_platform::built_os;
};

/// The monotonic clock and the sleep the lock wait uses; tests shorten it.
struct Waiting {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep{};
    std::chrono::milliseconds deadline = std::chrono::seconds{10};
    std::chrono::milliseconds poll = std::chrono::milliseconds{200};
};

class Plan {
public:
    /// Collects what exists. Never fails: a key store failure is kept. A data or log folder
    /// that is the home folder or holds it, or holds a path that stays, is kept with the
    /// reason, and so is a program in a folder this user cannot write.
    static Plan make(Inputs const& inputs, norvo_keystore::KeyStore const* keys);

    /// The plan as the command prints it.
    std::string describe() const;

    /// Whether there is nothing to remove.
    bool empty() const;

    /// Refuses a failed key store, a product program holding its lock that no planned service
    /// stops, a config folder in use that is or holds the home folder, one that does not look
    /// like ours, and a planned removal whose folder (or a folder inside it) this user cannot
    /// write, before anything is removed. The config folder is judged where it leads (relative
    /// paths, links and linked parents resolved), and a config folder that is a link is removed
    /// with the folder it names.
    UninstallResult<void> check() const;

    /// What execute did: the lines of what went, and at a failure the failure and the lines of
    /// what stays.
    struct Execution {
        std::vector<std::string> done;
        std::optional<UninstallError> failure{};
        std::vector<std::string> left{};
    };

    /// Stops services, waits for their locks, deletes keychain items, removes the paths and the
    /// running program last. Stops at the first failure.
    Execution execute(norvo_keystore::KeyStore const* keys,
                      norvo_lifecycle::setup::CommandRunner const& runner,
                      Waiting const& waiting = {}) const;

    std::vector<Service> const& services() const { return services_; }

    std::vector<std::filesystem::path> const& removals() const { return removals_; }

    std::vector<std::pair<std::filesystem::path, std::string>> const& kept() const { return kept_; }

    /// The config folder that the plan removes, as resolved and identified when it was made.
    struct Folder {
        std::filesystem::path path;  // canonical
        dev_t device = 0;
        ino_t inode = 0;
        std::optional<std::filesystem::path> link{};  // the link the config folder was named by
    };

    std::optional<Folder> const& config_folder() const { return config_folder_; }

private:
    std::vector<Service> services_;
    std::vector<std::filesystem::path> removals_;
    std::vector<std::pair<std::filesystem::path, std::string>> kept_;
    std::vector<std::pair<std::filesystem::path, Program>> locks_;
    std::optional<std::filesystem::path> program_;
    std::expected<std::vector<norvo_keystore::Account>, std::string> accounts_;
    std::optional<std::uint32_t> uid_;
    norvo_platform::Os os_ = norvo_platform::built_os;
    // Why the config folder in use may not be removed whole.
    std::optional<UninstallError> config_refusal_;
    std::optional<Folder> config_folder_;
};

/// Appends `path` when it exists (links followed) and `list` does not hold it already.
void keep_existing(std::filesystem::path const& path, std::vector<std::filesystem::path>& list);

/// Whether another process holds the lock file at `path`.
UninstallResult<bool> held(std::filesystem::path const& path);

/// Removes a file, a link (only the link) or a folder with everything in it; a missing path
/// counts as removed.
UninstallResult<void> remove(std::filesystem::path const& path);

}  // namespace norvo_machine::uninstall
