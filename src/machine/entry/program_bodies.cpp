#include "machine/entry/program_bodies.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "machine/capabilities/cli.hpp"
#include "machine/enrol/config_command.hpp"
#include "machine/enrol/screen.hpp"
#include "machine/enrol/setup_command.hpp"
#include "machine/enrol/signin_command.hpp"
#include "machine/enrol/signout_command.hpp"
#include "machine/service/preparation.hpp"
#include "machine/uninstall/command.hpp"
#include "product/product.hpp"

namespace norvo_machine::entry {

namespace {

Status status_of(std::expected<int, std::string> result) {
    if (!result) {
        return std::unexpected(Failure{std::move(result).error()});
    }
    return *result;
}

enrol::ConfigCommand to_enrol(cli::ConfigCommand const& command) {
    struct V {
        enrol::ConfigCommand operator()(cli::ConfigCommand::Show const& s) const {
            return enrol::ConfigShow{.requests = s.request};
        }

        enrol::ConfigCommand operator()(cli::ConfigCommand::Migrate const& m) const {
            return enrol::ConfigMigrate{.dry_run = m.dry_run, .rollback = m.rollback};
        }

        enrol::ConfigCommand operator()(cli::ConfigCommand::Set const& s) const {
            return enrol::ConfigSet{.key = s.key, .value = s.value};
        }
    };

    return std::visit(V{}, command.value);
}

enrol::SigninStep to_enrol(cli::SigninStep const& step) {
    struct V {
        enrol::SigninStep operator()(cli::SigninStep::Email const& e) const {
            return enrol::SigninEmail{e.email};
        }

        enrol::SigninStep operator()(cli::SigninStep::Code const& c) const {
            return enrol::SigninCode{c.email, c.code};
        }

        enrol::SigninStep operator()(cli::SigninStep::SecondFactor const& f) const {
            return enrol::SigninSecondFactor{f.attempt, f.code};
        }
    };

    return std::visit(V{}, step.value);
}

capabilities::cli::CapabilityCommand to_capabilities(cli::CapabilityCommand const& command) {
    struct V {
        capabilities::cli::CapabilityCommand operator()(
            cli::CapabilityCommand::List const& l) const {
            return capabilities::cli::List{.json = l.json};
        }

        capabilities::cli::CapabilityCommand operator()(
            cli::CapabilityCommand::Add const& a) const {
            return capabilities::cli::Add{.file = a.file};
        }

        capabilities::cli::CapabilityCommand operator()(
            cli::CapabilityCommand::Approve const& a) const {
            return capabilities::cli::Approve{.name = a.name};
        }

        capabilities::cli::CapabilityCommand operator()(
            cli::CapabilityCommand::Revoke const& r) const {
            return capabilities::cli::Revoke{.name = r.name};
        }
    };

    return std::visit(V{}, command.value);
}

}  // namespace

Status ProgramBodies::capability(std::filesystem::path const& config,
                                 std::span<std::byte const, 32> key,
                                 cli::CapabilityCommand const& command) {
    std::array<std::uint8_t, 32> secret{};
    std::transform(key.begin(), key.end(), secret.begin(),
                   [](std::byte b) { return static_cast<std::uint8_t>(b); });
    auto lock_key = std::make_shared<norvo_local_tool::LockKey const>(secret);
    auto done = capabilities::cli::command(
        config, std::move(lock_key), to_capabilities(command), console_.out,
        [](std::string const& text) { return capabilities::cli::terminal(text); });
    if (!done) {
        return std::unexpected(Failure{std::move(done).error()});
    }
    return 0;
}

Status ProgramBodies::config(std::filesystem::path const& config,
                             cli::ConfigCommand const& command) {
    return status_of(
        enrol::config_command(config, to_enrol(command), environment_, console_.out, console_.err));
}

Status ProgramBodies::setup(norvo_platform::Facts const& facts, identity::Identity const& identity,
                            cli::Command::Setup const& options) {
    enrol::SetupOptions setup{
        .server = options.server,
        .name = options.name,
        .install_code = options.install_code,
        .cli_profile = options.install_profile == cli::InstallProfile::cli,
    };
    enrol::Terminal terminal{
        .in = console_.in,
        .out = console_.out,
        .err = console_.err,
        .stdin_terminal = console_.in_terminal,
        .stdout_terminal = console_.out_terminal,
    };
    return status_of(enrol::setup_command(facts, identity, setup, *norvo_product::PRODUCT,
                                          environment_, runner_, terminal));
}

std::expected<std::string, Failure> ProgramBodies::setup_menu() {
    return enrol::screen::menu(enrol::screen::Style::of(environment_, console_.out_terminal));
}

Status ProgramBodies::signin(norvo_platform::Facts const& facts, identity::Identity const& identity,
                             cli::SigninStep const& step) {
    return status_of(enrol::signin_command(facts, identity, to_enrol(step), *norvo_product::PRODUCT,
                                           environment_, console_.out));
}

Status ProgramBodies::signout(norvo_platform::Facts const& facts,
                              identity::Identity const& identity) {
    return status_of(enrol::signout_command(facts, identity, *norvo_product::PRODUCT, runner_,
                                            console_.out, console_.err));
}

Status ProgramBodies::uninstall(norvo_platform::Facts const& facts,
                                norvo_keystore::KeyStorePtr const& keychain, bool yes) {
    uninstall::UninstallSetup setup{.yes = yes, .keys = keychain.get()};
    uninstall::Asking asking{
        .in = console_.in, .err = console_.err, .interactive = console_.can_ask()};
    return status_of(uninstall::uninstall_command(facts, setup, *norvo_product::PRODUCT, runner_,
                                                  console_.out, asking));
}

Status ProgramBodies::run(norvo_platform::Facts const& facts, identity::Identity const& identity,
                          cli::Command::Run const& options, bool) {
    return status_of(service::run_service(
        facts, identity, options,
        service::Surroundings{
            .environment = environment_, .err = console_.err, .seams = service::program_seams()}));
}

}  // namespace norvo_machine::entry
