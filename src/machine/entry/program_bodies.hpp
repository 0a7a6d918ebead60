#pragma once

#include "lifecycle/systemctl.hpp"
#include "machine/config/environment.hpp"
#include "machine/entry/bodies.hpp"
#include "machine/entry/console.hpp"
#include "machine/update_seam/self_update.hpp"

namespace norvo_machine::entry {

/// The bodies this build holds: `config`, `capability`, `expose`, `service`, `setup` with its
/// menu, `signin`, `signout`, `uninstall` and `run`, and `update` once a self-update is given.
/// The others fail as `Bodies` does, naming their command.
class ProgramBodies final : public Bodies {
public:
    ProgramBodies(config::Environment const& environment, Console& console,
                  update_seam::SelfUpdatePtr self_update = nullptr)
        : environment_(environment), console_(console), self_update_(std::move(self_update)) {}

    Status config(std::filesystem::path const& config, cli::ConfigCommand const& command) override;
    Status capability(std::filesystem::path const& config, std::span<std::byte const, 32> key,
                      cli::CapabilityCommand const& command) override;
    Status expose(std::filesystem::path const& config, cli::ExposeArgs const& args) override;
    Status setup(norvo_platform::Facts const& facts, identity::Identity const& identity,
                 cli::Command::Setup const& options) override;
    std::expected<std::string, Failure> setup_menu() override;
    Status signin(norvo_platform::Facts const& facts, identity::Identity const& identity,
                  cli::SigninStep const& step) override;
    Status signout(norvo_platform::Facts const& facts, identity::Identity const& identity) override;
    Status uninstall(norvo_platform::Facts const& facts,
                     norvo_keystore::KeyStorePtr const& keychain, bool yes) override;
    Status service(norvo_platform::Facts const& facts, cli::ServiceCommand const& command) override;
    Status update_status(std::filesystem::path const& config,
                         std::optional<std::filesystem::path> const& log) override;
    Status update_now(std::filesystem::path const& config) override;
    Status update(std::filesystem::path const& config, bool check) override;
    Status update_from(std::filesystem::path const& config, std::filesystem::path const& from,
                       bool again) override;
    Status run(norvo_platform::Facts const& facts, identity::Identity const& identity,
               cli::Command::Run const& options, bool separate) override;

private:
    config::Environment const& environment_;
    Console& console_;
    norvo_lifecycle::setup::SpawnRunner runner_{};
    update_seam::SelfUpdatePtr self_update_;
};

}  // namespace norvo_machine::entry
