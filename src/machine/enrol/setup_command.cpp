#include "machine/enrol/setup_command.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "buildinfo/build_values.hpp"
#include "buildinfo/version.hpp"
#include "lifecycle/user_unit.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/startup.hpp"
#include "machine/enrol/app_autostart.hpp"
#include "machine/enrol/change_config.hpp"
#include "machine/enrol/linger.hpp"
#include "machine/enrol/screen.hpp"
#include "machine/enrol/set_key.hpp"
#include "machine/signin/terminal.hpp"
#include "observe/log.hpp"
#include "platform/own_file.hpp"
#include "wire/server_links.hpp"

namespace norvo_machine::enrol {

namespace setup = norvo_wire::setup;
namespace unit = norvo_lifecycle::setup;

namespace {

std::expected<void, std::string> save_key(std::filesystem::path const& folder, std::string_view key,
                                          std::string const& value) {
    return change_config(folder, key,
                         [&](config::MachineConfig& c) { return set_key(c, key, value); });
}

// The environment's install code, when it may be used.
std::optional<std::string> environment_install_code(std::filesystem::path const& folder,
                                                    config::Environment const& env) {
    auto code = env.get("NORVO_INSTALL_CODE");
    if (!code || !valid_install_code(*code)) {
        return std::nullopt;
    }
    auto loaded = config::load_with_metadata(folder);
    if (!loaded || loaded->config.install_code) {
        return std::nullopt;
    }
    return code;
}

struct SignedIn {
    std::string server;
    std::string page_base;
    std::string note;
};

std::expected<SignedIn, std::string> sign_in(norvo_platform::Facts const& facts,
                                             identity::Identity const& identity,
                                             norvo_product::Product const& product,
                                             config::Environment const& env,
                                             config::MachineConfig const& record,
                                             Terminal& terminal) {
    auto about =
        signin::About::of(record.name.value_or(facts.host), record.metrics, record.install_code,
                          [&env](std::string_view n) { return env.get(n); });
    signin::Door door(product.entrance, identity);
    boost::asio::io_context io(1);
    auto future = boost::asio::co_spawn(
        io, signin::at_terminal(door, about, terminal.in, terminal.err), boost::asio::use_future);
    io.run();
    auto result = future.get();
    if (result) {
        return SignedIn{.server = result->server,
                        .page_base = result->base_url,
                        .note = fmt::format("as {}, to {}", result->email, result->contour_name)};
    }
    auto const* refusal = result.error().refusal();
    if (refusal != nullptr && refusal->error == setup::SetupError::Admitted) {
        if (!refusal->base_url) {
            return std::unexpected(std::string("the entrance named no page"));
        }
        return SignedIn{.server = setup::machine_link(*refusal->base_url),
                        .page_base = *refusal->base_url,
                        .note = "this machine was added before"};
    }
    if (std::holds_alternative<signin::SignInError::Unreachable>(result.error().v)) {
        return std::unexpected(fmt::format(
            "sign-in did not finish: {}; check the network or proxy and run norvo setup again "
            "(for a self-hosted server: norvo setup --server wss://<host>/ws/machine)",
            result.error().message()));
    }
    return std::unexpected(fmt::format("sign-in did not finish: {}", result.error().message()));
}

bool metrics_allowed(config::MachineConfig const& record, config::Environment const& env) {
    return config::metrics_origin(record.metrics, env).on;
}

}  // namespace

namespace {

// The commit of the service that status.json in `folder` names, when that service is alive.
// The file is read without waiting on what is there.
std::optional<std::string> live_service_commit(std::filesystem::path const& folder) {
    auto read = norvo_platform::read_regular_file(folder / "status.json");
    if (!read || !*read) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    auto value = boost::json::parse(**read, ec);
    auto const* o = ec ? nullptr : value.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    auto const* pid = o->if_contains("pid");
    auto const* their_commit = o->if_contains("commit");
    if (pid == nullptr || their_commit == nullptr || !their_commit->is_string()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    if (auto const* u = pid->if_uint64()) {
        number = *u;
    } else if (auto const* i = pid->if_int64(); i != nullptr && *i >= 0) {
        number = static_cast<std::uint64_t>(*i);
    } else {
        return std::nullopt;
    }
    if (number >= (std::uint64_t{1} << 32)) {
        return std::nullopt;
    }
    auto const as_signed = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    if (as_signed <= 0 || ::kill(as_signed, 0) != 0) {
        return std::nullopt;
    }
    return std::string(their_commit->as_string());
}

}  // namespace

bool stale_service(std::filesystem::path const& folder, std::string_view commit) {
    auto live = live_service_commit(folder);
    return live && *live != commit;
}

std::expected<int, std::string> setup_command(norvo_platform::Facts const& facts,
                                              identity::Identity const& identity,
                                              SetupOptions const& options,
                                              norvo_product::Product const& product,
                                              config::Environment const& env,
                                              norvo_lifecycle::setup::CommandRunner const& runner,
                                              Terminal& terminal) {
    auto const style = screen::Style::of(env, terminal.stdout_terminal);
    auto const folder = facts.dirs.config;
    auto& out = terminal.out;

    // The unit is rendered before anything changes, so that a folder or program path it cannot
    // hold is refused with nothing saved. The service runs in another folder: it is given the
    // config folder as an absolute path with its links resolved.
    std::optional<std::string> unit_text;
    if (facts.os == norvo_platform::Os::linux_ && facts.exe) {
        std::error_code ec;
        auto const absolute =
            std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
        auto text = unit::render_user_unit(facts.exe->resolved, ec ? folder : absolute);
        if (!text) {
            return std::unexpected(text.error().message());
        }
        unit_text = std::move(*text);
    }

    // What the running service was started with, to tell whether it must be restarted.
    auto const before = config::load_with_metadata(folder);
    auto env_code = options.install_code ? std::nullopt : environment_install_code(folder, env);
    if (options.server) {
        NORVO_TRY(save_key(folder, "server", *options.server));
    }
    if (options.name) {
        NORVO_TRY(save_key(folder, "name", *options.name));
    }
    if (auto const& code = options.install_code ? options.install_code : env_code) {
        NORVO_TRY(save_key(folder, "install_code", *code));
    }

    auto loaded = NORVO_TRY(config::load_with_metadata(folder));
    std::optional<std::string> signed_in_base;
    if (!loaded.config.server) {
        if (!terminal.stdin_terminal) {
            out << "Sign this machine in: run `norvo setup` in a terminal, or open the NORVO "
                   "app.\n";
            out.flush();
            return needs_signin;
        }
        auto signed_in = NORVO_TRY(sign_in(facts, identity, product, env, loaded.config, terminal));
        out << screen::step(style, false, "Signed in", signed_in.note);
        NORVO_TRY(save_key(folder, "server", signed_in.server));
        loaded = NORVO_TRY(config::load_with_metadata(folder));
        if (!loaded.config.server) {
            return std::unexpected(std::string("the server address was not saved"));
        }
        signed_in_base = signed_in.page_base;
    }

    auto const key = identity.public_key_text();
    screen::Place place;
    bool notice = false;
    if (signed_in_base) {
        auto base = *signed_in_base;
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        place = screen::Page{base + "/"};
        notice = metrics_allowed(loaded.config, env);
    } else {
        place = screen::place_of(product.entrance, *loaded.config.server, key);
        if (auto const* page = std::get_if<screen::Page>(&place)) {
            out << screen::step(
                style, false, "Contour",
                fmt::format("{}, kept from before", norvo_wire::links::host_of(page->address)));
        }
    }

    if (!facts.exe) {
        return std::unexpected(std::string("the system does not say which file is running"));
    }
    if (!facts.home) {
        return std::unexpected(std::string("the system names no home folder"));
    }
    std::string const version(norvo_buildinfo::VERSION.view());

    auto finish = [&](screen::State const& state) {
        out << screen::ending(
            style, place, state, product.docs, product.site,
            notice ? std::optional<std::string_view>(screen::metrics_note) : std::nullopt);
        out.flush();
        return 0;
    };

    if (facts.os != norvo_platform::Os::linux_) {
        // The launchd agent and the App step come with the macOS service code.
        out << screen::step(style, true, "Service",
                            "none on this system yet; start it by hand: norvo run");
        return finish(screen::NotRunning{});
    }

    auto const& canonical = facts.dirs.canonical;
    if (!canonical || canonical->parent_path().empty()) {
        return std::unexpected(std::string("no config folder for the user service"));
    }
    // A user unit of default.target starts with the user's manager: at boot only when it
    // lingers, else at the first login, and it stops after the last logout.
    bool const lingers = facts.uid && user_lingers(runner, *facts.uid);
    std::string const starts = lingers ? "starts with the computer" : "starts when you log in";
    auto linux_finish = [&](screen::State const& state, bool service_up) {
        if (service_up && !lingers) {
            out << screen::step(
                style, true, "Logged out",
                fmt::format("the machine goes offline; to keep it online after logout and "
                            "reboot: sudo loginctl enable-linger {}",
                            facts.uid ? user_name_of(*facts.uid) : std::string("$USER")));
        }
        if (!options.cli_profile) {
            std::error_code ec;
            auto const absolute =
                std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
            auto const app = apply_app_autostart(loaded.config.gui, app_beside(facts.exe->resolved),
                                                 *canonical, ec ? folder : absolute);
            out << screen::step(style, app.warning, "App", app.line);
        }
        return finish(state);
    };

    out << screen::working(style, "Service", "starting…");
    out.flush();
    auto const unit_folder = canonical->parent_path() / "systemd" / "user";
    auto installed = unit::install_user_unit(runner, unit_folder, *unit_text);
    if (!installed) {
        out << screen::service_result(style, true, "Service",
                                      fmt::format("not started ({}); start it by hand: norvo run",
                                                  installed.error().message()));
        return linux_finish(screen::NotRunning{}, false);
    }
    // A service of another build is restarted on this one, and a running service is restarted
    // when this set-up changed the configuration it runs with (a new unit was restarted by its
    // install already).
    auto const live = live_service_commit(folder);
    bool const stale = live && *live != norvo_buildinfo::BUILD.commit;
    bool const changed =
        live && *installed &&
        (!before || config::file_text(before->config) != config::file_text(loaded.config));
    if (stale || changed) {
        if (auto restarted = unit::restart_service(runner); !restarted) {
            NORVO_WARN("norvo_machine::setup", "setup service outcome", {"stage", "service"},
                       {"reason", "restart_failed"});
            out << screen::service_result(
                style, true, "Service",
                stale ? fmt::format("not restarted; run: systemctl --user restart {}",
                                    unit::unit_name)
                      : fmt::format("still runs with the old configuration; restart it: "
                                    "systemctl --user restart {}",
                                    unit::unit_name));
            return linux_finish(screen::NotRunning{}, false);
        }
        out << screen::service_result(
            style, false, "Service",
            stale ? fmt::format("restarted on {}; {}", version, starts)
                  : fmt::format("restarted on the new configuration (server {}); {}",
                                *loaded.config.server, starts));
        return linux_finish(screen::SetUp{}, true);
    }
    out << screen::service_result(style, false, "Service",
                                  *installed ? fmt::format("in place; {}", starts)
                                             : fmt::format("{} ({})", starts, unit::unit_name));
    return linux_finish(screen::SetUp{}, true);
}

}  // namespace norvo_machine::enrol
