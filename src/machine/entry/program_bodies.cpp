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
#include "machine/exposures/command.hpp"
#include "machine/selfupdate/service/service_self_update.hpp"
#include "machine/service/preparation.hpp"
#include "machine/service_lifecycle/service_command.hpp"
#include "machine/service_lifecycle/single_file_update.hpp"
#include "machine/uninstall/command.hpp"
#include "machine/update_command/update_command.hpp"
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

Status ProgramBodies::expose(std::filesystem::path const& config, cli::ExposeArgs const& args) {
    return status_of(
        exposures::command(config, args,
                           exposures::Terminal{console_.in, console_.out, console_.err,
                                               console_.in_terminal, console_.err_terminal}));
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

Status ProgramBodies::service(norvo_platform::Facts const& facts,
                              cli::ServiceCommand const& command) {
    auto context = service_lifecycle::ServiceContext::current();
    service_lifecycle::ServiceRun run{.context = context, .out = console_.out, .err = console_.err};
    if (self_update_) {
        run.single_file_update = [&](cli::ServiceCommand::UpdateMacosSingleFile const& options,
                                     std::filesystem::path const& journal) {
            service_lifecycle::SingleFileRun single{.context = context,
                                                    .self = *self_update_,
                                                    .out = console_.out,
                                                    .err = console_.err};
            return service_lifecycle::update_macos_single_file(facts, journal, options, single);
        };
    }
    return status_of(service_lifecycle::service_command(facts, command, run));
}

namespace {

update_command::UpdateRun update_run(update_seam::SelfUpdate& self, Console& console) {
    return update_command::UpdateRun{
        .self = self,
        .out = console.out,
        .err = console.err,
        .program_path = []() -> std::expected<std::filesystem::path, std::string> {
            std::error_code ec;
            auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) {
                return std::unexpected(ec.message());
            }
            return path;
        },
        .unix_now =
            [] {
                return static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
            },
    };
}

}  // namespace

Status ProgramBodies::update_status(std::filesystem::path const& config,
                                    std::optional<std::filesystem::path> const& log) {
    if (!self_update_) {
        return Bodies::update_status(config, log);
    }
    auto run = update_run(*self_update_, console_);
    return update_command::update_status_command(config, log, run);
}

Status ProgramBodies::update_now(std::filesystem::path const& config) {
    if (!self_update_) {
        return Bodies::update_now(config);
    }
    auto run = update_run(*self_update_, console_);
    return status_of(update_command::update_now_command(config, run));
}

Status ProgramBodies::update(std::filesystem::path const& config, bool check) {
    if (!self_update_) {
        return Bodies::update(config, check);
    }
    auto run = update_run(*self_update_, console_);
    return status_of(update_command::update_command(config, check, run));
}

Status ProgramBodies::update_from(std::filesystem::path const& config,
                                  std::filesystem::path const& from, bool again) {
    if (!self_update_) {
        return Bodies::update_from(config, from, again);
    }
    auto run = update_run(*self_update_, console_);
    return status_of(update_command::update_from_command(config, from, again, run));
}

Status ProgramBodies::run(norvo_platform::Facts const& facts, identity::Identity const& identity,
                          cli::Command::Run const& options, bool) {
    return status_of(service::run_service(
        facts, identity, options,
        service::Surroundings{.environment = environment_,
                              .err = console_.err,
                              .seams = selfupdate::with_self_update(service::program_seams())}));
}

}  // namespace norvo_machine::entry
