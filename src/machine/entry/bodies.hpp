#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keystore/key_store.hpp"
#include "machine/cli/records.hpp"
#include "machine/entry/failure.hpp"
#include "machine/identity/identity.hpp"
#include "platform/facts.hpp"

namespace norvo_machine::entry {

/// The uninstall plan, as the entry drives it.
class UninstallPlan {
public:
    virtual ~UninstallPlan() = default;
    /// What will be removed and what is kept.
    virtual std::string describe() const = 0;
    /// Whether there is anything to remove or stop.
    virtual bool has_work() const = 0;
    /// Refuses while a program that the plan does not stop holds a lock.
    virtual std::expected<void, Failure> check() const = 0;
    /// Carries the plan out: one line per action done.
    virtual std::expected<std::vector<std::string>, Failure> execute() = 0;
};

using UninstallPlanPtr = std::unique_ptr<UninstallPlan>;

/// The command bodies that other parts of the program carry out; the entry hands each its
/// parsed command. A body this build does not hold fails with a text naming its command.
class Bodies {
public:
    virtual ~Bodies() = default;

    virtual Status config(std::filesystem::path const& config, cli::ConfigCommand const& command);
    virtual Status capability(std::filesystem::path const& config,
                              std::span<std::byte const, 32> key,
                              cli::CapabilityCommand const& command);
    virtual Status expose(std::filesystem::path const& config, cli::ExposeArgs const& args);
    virtual Status service(norvo_platform::Facts const& facts, cli::ServiceCommand const& command);
    virtual Status update_status(std::filesystem::path const& config,
                                 std::optional<std::filesystem::path> const& log);
    virtual Status update_now(std::filesystem::path const& config);
    virtual Status update(std::filesystem::path const& config, bool check);
    virtual Status update_from(std::filesystem::path const& config,
                               std::filesystem::path const& from, bool again);
    virtual Status setup(norvo_platform::Facts const& facts, identity::Identity const& identity,
                         cli::Command::Setup const& options);
    /// The menu that the plain `norvo` prints after setup, with terminal styling.
    virtual std::expected<std::string, Failure> setup_menu();
    virtual Status signin(norvo_platform::Facts const& facts, identity::Identity const& identity,
                          cli::SigninStep const& step);
    virtual Status signout(norvo_platform::Facts const& facts, identity::Identity const& identity);
    virtual std::expected<UninstallPlanPtr, Failure> uninstall_plan(
        std::filesystem::path const& home, norvo_platform::Facts const& facts,
        std::filesystem::path const& root, norvo_keystore::KeyStorePtr keychain);
    /// The service, prepared and run; `separate` says whether the config folder is separate.
    virtual Status run(norvo_platform::Facts const& facts, identity::Identity const& identity,
                       cli::Command::Run const& options, bool separate);
};

/// The failure of a body this build does not hold: "norvo {command}: …".
Failure not_built(std::string_view command);

}  // namespace norvo_machine::entry
