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
    /// Prints the plan, checks it, asks once unless `yes`, and removes. `keychain` is null when
    /// the keys are kept in files.
    virtual Status uninstall(norvo_platform::Facts const& facts,
                             norvo_keystore::KeyStorePtr const& keychain, bool yes);
    /// The service, prepared and run; `separate` says whether the config folder is separate.
    virtual Status run(norvo_platform::Facts const& facts, identity::Identity const& identity,
                       cli::Command::Run const& options, bool separate);
};

/// The failure of a body this build does not hold: "norvo {command}: …".
Failure not_built(std::string_view command);

}  // namespace norvo_machine::entry
