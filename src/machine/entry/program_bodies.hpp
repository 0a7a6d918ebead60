#pragma once

#include "lifecycle/systemctl.hpp"
#include "machine/config/environment.hpp"
#include "machine/entry/bodies.hpp"
#include "machine/entry/console.hpp"

namespace norvo_machine::entry {

/// The bodies this build holds: `config`, `capability`, `setup` with its menu, `signin`,
/// `signout`, `uninstall` and `run`. The others fail as `Bodies` does, naming their command.
class ProgramBodies final : public Bodies {
public:
    ProgramBodies(config::Environment const& environment, Console& console)
        : environment_(environment), console_(console) {}

    Status config(std::filesystem::path const& config, cli::ConfigCommand const& command) override;
    Status capability(std::filesystem::path const& config, std::span<std::byte const, 32> key,
                      cli::CapabilityCommand const& command) override;
    Status setup(norvo_platform::Facts const& facts, identity::Identity const& identity,
                 cli::Command::Setup const& options) override;
    std::expected<std::string, Failure> setup_menu() override;
    Status signin(norvo_platform::Facts const& facts, identity::Identity const& identity,
                  cli::SigninStep const& step) override;
    Status signout(norvo_platform::Facts const& facts, identity::Identity const& identity) override;
    Status uninstall(norvo_platform::Facts const& facts,
                     norvo_keystore::KeyStorePtr const& keychain, bool yes) override;
    Status run(norvo_platform::Facts const& facts, identity::Identity const& identity,
               cli::Command::Run const& options, bool separate) override;

private:
    config::Environment const& environment_;
    Console& console_;
    norvo_lifecycle::setup::SpawnRunner runner_{};
};

}  // namespace norvo_machine::entry
