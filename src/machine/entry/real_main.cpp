#include "machine/entry/real_main.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "base/result.hpp"
#include "base/white_space.hpp"
#include "buildinfo/build_values.hpp"
#include "keystore/detail/display_path.hpp"
#include "keystore/file_store.hpp"
#include "machine/agreement/agreement.hpp"
#include "machine/entry/control_command.hpp"
#include "machine/entry/key_export.hpp"
#include "machine/entry/separate_folder.hpp"
#include "machine/identity/mint_guard.hpp"
#include "machine/pairing/pairing.hpp"
#include "observe/init.hpp"
#include "platform/facts.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_machine::entry {

namespace {

namespace fs = std::filesystem;
namespace ks = norvo_keystore;
using norvo_platform::Facts;

// One run of `real_main`: the facts and the config folder in force.
struct Run {
    cli::Cli const& cli;
    Surroundings& s;
    Facts facts;
    bool separate = false;

    fs::path const& config() const { return facts.dirs.config; }

    Console& console() { return s.console; }

    KeyPlace place() const { return key_place(config(), separate, facts.os, s.on_trial); }

    std::expected<identity::Identity, Failure> load_identity() {
        auto const guard = identity::mint_guard(facts, config(), separate);
        identity::KeyPlace where = identity::KeyPlace::files();
        switch (place()) {
            case KeyPlace::files:
                break;
            case KeyPlace::keychain:
                where = identity::KeyPlace::in_keychain(s.open_keychain(), true);
                break;
            case KeyPlace::keychain_keep_files:
                where = identity::KeyPlace::in_keychain(s.open_keychain(), false);
                break;
        }
        auto loaded = identity::Identity::load_or_create_guarded(config(), guard, where);
        if (!loaded) {
            return std::unexpected(Failure{loaded.error().message()});
        }
        return std::move(*loaded);
    }

    // Whether the command loads the identity keys, and so may have to make them.
    static bool loads_identity(cli::Command const& command) {
        using C = cli::Command;
        if (auto const* k = std::get_if<C::Key>(&command.value)) {
            return !k->action;
        }
        return !std::holds_alternative<C::Config>(command.value) &&
               !std::holds_alternative<C::Control>(command.value);
    }

    // Refuses a command that would have to make the identity where the guard forbids it, before
    // the terms gate writes its record, so that the refusal leaves nothing behind.
    std::expected<void, Failure> refuse_minting(cli::Command const& command) const {
        if (!loads_identity(command) || place() != KeyPlace::files) {
            return {};
        }
        auto const guard = identity::mint_guard(facts, config(), separate);
        if (!guard.refusal) {
            return {};
        }
        auto const key = ks::file::FileStore(config()).path(ks::Account::identity);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(key, ec))) {
            return {};  // the keys are there to be loaded, and the load judges them
        }
        return std::unexpected(
            Failure{identity::IdentityError::mint_refused(key, *guard.refusal).message()});
    }

    Status terms_gate() {
        agreement::GateInput input{
            .env = s.environment,
            .interactive = s.console.can_ask(),
            .now = s.now(),
        };
        auto passed = agreement::terms_gate(config(), input, s.console.in, s.console.err);
        if (!passed) {
            return std::unexpected(Failure{passed.error().message()});
        }
        return 0;
    }

    Status key_show(identity::Identity const& id, bool show_where) {
        console().out << id.public_key_text() << '\n';
        if (!show_where) {
            return 0;
        }
        // The fingerprint is of the identity's secret key, read from where it was found.
        bool const in_files = id.place() == identity::Place::files;
        auto store = in_files ? ks::KeyStorePtr{} : s.open_keychain();
        std::string const where =
            in_files ? fmt::format("files in {}", ks::detail::display_path(config()))
                     : fmt::format("the {}", ks::store_kind_name(store->backend()));
        auto secret = in_files ? ks::file::FileStore(config()).get(ks::Account::identity)
                               : store->get(ks::Account::identity);
        if (!secret) {
            return std::unexpected(Failure{secret.error().message()});
        }
        if (!*secret) {
            return std::unexpected(Failure{"the identity key is gone from where it was loaded"});
        }
        console().out << fmt::format("keys: {}; fingerprint {}\n", where,
                                     norvo_secret::fingerprint((*secret)->bytes()));
        return 0;
    }

    Status key(cli::Command::Key const& k) {
        if (k.action) {
            auto const& exp = std::get<cli::KeyAction::Export>(k.action->value);
            auto keychain = s.open_keychain();
            ks::file::FileStore files(config());
            return key_export(config(), exp.yes,
                              KeyExportPlaces{.keychain = *keychain, .files = files}, console());
        }
        auto id = NORVO_TRY(load_identity());
        return key_show(id, k.show_where);
    }

    Status pair(cli::Command::Pair const& p) {
        NORVO_TRY(load_identity());
        auto added = pairing::add(config(), norvo_base::trim_space(p.key), p.note);
        if (!added) {
            return std::unexpected(Failure{added.error().message()});
        }
        console().out << (*added ? "paired\n" : "already paired\n");
        return 0;
    }

    Status unpair(cli::Command::Unpair const& u) {
        NORVO_TRY(load_identity());
        auto removed = pairing::remove(config(), norvo_base::trim_space(u.key));
        if (!removed) {
            return std::unexpected(Failure{removed.error().message()});
        }
        console().out << (*removed ? "removed\n" : "not paired\n");
        return 0;
    }

    Status pairs() {
        NORVO_TRY(load_identity());
        auto listed = pairing::listed(config());
        if (!listed) {
            return std::unexpected(Failure{listed.error().message()});
        }
        for (auto const& entry : *listed) {
            console().out << fmt::format("{}  {}\n", entry.key, entry.note);
        }
        return 0;
    }

    Status capability(cli::Command::Capability const& c) {
        auto id = NORVO_TRY(load_identity());
        auto key = id.capabilities_key();
        if (!key) {
            return std::unexpected(Failure{fmt::format("no capabilities key: {}", key.error())});
        }
        return s.bodies.capability(config(), *key, c.command);
    }

    Status expose(cli::Command::Expose const& e) {
        NORVO_TRY(load_identity());
        return s.bodies.expose(config(), e.args);
    }

    Status update(cli::Command::Update const& u) {
        NORVO_TRY(load_identity());
        if (u.status) {
            return s.bodies.update_status(config(), facts.dirs.log);
        }
        if (u.now) {
            return s.bodies.update_now(config());
        }
        if (!u.from) {
            return s.bodies.update(config(), u.check);
        }
        return s.bodies.update_from(config(), *u.from, u.again);
    }

    Status setup(cli::Command::Setup const& options, bool plain) {
        auto id = NORVO_TRY(load_identity());
        norvo_observe::init_with("norvo", norvo_buildinfo::BUILD.version, "warn");
        int const status = NORVO_TRY(s.bodies.setup(facts, id, options));
        if (plain) {
            auto menu = NORVO_TRY(s.bodies.setup_menu());
            NORVO_TRY(print_styled(menu));
        }
        return status;
    }

    // Writes text that carries terminal styling, without the styling when standard output is
    // not a terminal. A closed pipe is not a failure.
    std::expected<void, Failure> print_styled(std::string const& text) {
        std::string plain;
        std::string const* shown = &text;
        if (!console().out_terminal) {
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
                    i += 2;
                    while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) {
                        ++i;
                    }
                    continue;
                }
                plain += text[i];
            }
            shown = &plain;
        }
        errno = 0;
        console().out << *shown << std::flush;
        if (!console().out && errno != EPIPE) {
            return std::unexpected(
                Failure{fmt::format("failed printing to stdout: {}",
                                    errno != 0 ? std::strerror(errno) : "write failed")});
        }
        return {};
    }

    Status uninstall(cli::Command::Uninstall const& u) {
        auto const where = place();
        if (!facts.home) {
            return std::unexpected(Failure{"the system names no home folder"});
        }
        ks::KeyStorePtr keychain;
        if (where != KeyPlace::files) {
            keychain = s.open_keychain();
        }
        return s.bodies.uninstall(facts, keychain, u.yes);
    }

    Status run(cli::Command::Run const& r) {
        if (r.isolated && !separate) {
            return std::unexpected(Failure{"--isolated requires an explicit --config-dir"});
        }
        auto id = NORVO_TRY(load_identity());
        return s.bodies.run(facts, id, r, separate);
    }

    Status dispatch(cli::Command const& command, bool plain) {
        using C = cli::Command;
        return std::visit(
            [&](auto const& c) -> Status {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, C::Key>) {
                    return key(c);
                } else if constexpr (std::is_same_v<T, C::Pair>) {
                    return pair(c);
                } else if constexpr (std::is_same_v<T, C::Unpair>) {
                    return unpair(c);
                } else if constexpr (std::is_same_v<T, C::Pairs>) {
                    return pairs();
                } else if constexpr (std::is_same_v<T, C::Config>) {
                    return s.bodies.config(config(), c.command);
                } else if constexpr (std::is_same_v<T, C::Capability>) {
                    return capability(c);
                } else if constexpr (std::is_same_v<T, C::Expose>) {
                    return expose(c);
                } else if constexpr (std::is_same_v<T, C::Service>) {
                    return s.bodies.service(facts, c.command);
                } else if constexpr (std::is_same_v<T, C::Control>) {
                    return control_command(config(), c.call, c.args, s.control, console());
                } else if constexpr (std::is_same_v<T, C::Update>) {
                    return update(c);
                } else if constexpr (std::is_same_v<T, C::Setup>) {
                    return setup(c, plain);
                } else if constexpr (std::is_same_v<T, C::Signin>) {
                    auto id = NORVO_TRY(load_identity());
                    return s.bodies.signin(facts, id, c.step);
                } else if constexpr (std::is_same_v<T, C::Signout>) {
                    auto id = NORVO_TRY(load_identity());
                    return s.bodies.signout(facts, id);
                } else if constexpr (std::is_same_v<T, C::Uninstall>) {
                    return uninstall(c);
                } else {
                    static_assert(std::is_same_v<T, C::Run>);
                    return run(c);
                }
            },
            command.value);
    }
};

}  // namespace

Status real_main(cli::Cli const& cli, Surroundings& surroundings) {
    bool const separate = is_separate_folder(cli.config_dir, surroundings.facts_source);
    auto facts = Facts::make(cli.config_dir, surroundings.facts_source);
    if (!facts) {
        return std::unexpected(Failure{facts.error().message()});
    }
    Run run{.cli = cli, .s = surroundings, .facts = std::move(*facts), .separate = separate};
    bool const plain = !cli.command;
    cli::Command const command = cli.command.value_or(cli::Command{cli::Command::Setup{}});
    if (((gated_commands >> command.value.index()) & 1U) != 0) {
        NORVO_TRY(run.refuse_minting(command));
        NORVO_TRY(run.terms_gate());
    }
    return run.dispatch(command, plain);
}

}  // namespace norvo_machine::entry
