/*
 * Carries out the config command in its three forms: show the record, migrate it or roll it back,
 * and set one key. `config_command` picks the form by the alternative the variant holds. Results
 * go to `out`, warnings and the load error of a shown file to `err`. The number returned is 0, or
 * 1 when a broken file was shown; other failures come back as text for the caller to report.
 */
#include "machine/enrol/config_command.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "base/result.hpp"
#include "json/sorted_writer.hpp"
#include "json/writer.hpp"
#include "machine/config/backups.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/config/startup.hpp"
#include "machine/config/transaction.hpp"
#include "machine/enrol/change_config.hpp"
#include "machine/enrol/set_key.hpp"

namespace norvo_machine::enrol {

namespace json = boost::json;

namespace {

json::value record_value(config::MachineConfig const& c) {
    // Goes through the text of the file, so what is shown has the same form as what is saved.
    return json::parse(config::file_text(c));
}

// The keys come out sorted, whatever order they were added in.
std::string pretty(json::value const& v) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    norvo_json::write_sorted(w, v);
    out += '\n';
    return out;
}

std::expected<int, std::string> show(std::filesystem::path const& folder, ConfigShow const& cmd,
                                     config::Environment const& env, std::ostream& out,
                                     std::ostream& err) {
    auto loaded = config::load_with_metadata(folder);
    if (!loaded) {
        // The file did not load. If the diagnosis finds an invalid value, the raw file is shown
        // with that value named; if it finds none, the load error is returned as it is.
        auto diagnosis = config::diagnose(folder);
        if (!diagnosis) {
            return std::unexpected(std::move(diagnosis).error());
        }
        if (!*diagnosis) {
            return std::unexpected(std::move(loaded).error());
        }
        // Only `raw` is moved out. `invalid` still refers into `diagnosis`, which has to live
        // until the object below is built.
        auto raw = std::move((*diagnosis)->raw);
        auto const& invalid = (*diagnosis)->invalid;
        // A file whose top level is not an object has no place for `_invalid` and is printed as it
        // stands; the error text still goes to `err`.
        if (auto* o = raw.if_object()) {
            (*o)["_invalid"] = json::object{
                {"field", invalid.path},
                {"message", invalid.message},
                {"fix", config::settable(invalid.path)
                            ? fmt::format("norvo config set {} <value>", invalid.path)
                            : config::remedy(invalid, folder / config::machine_json)},
            };
        }
        out << pretty(raw);
        // Flushed before the error is written, so that the JSON comes first when both streams end
        // at the same terminal.
        out.flush();
        err << "norvo: " << loaded.error() << '\n';
        return 1;
    }
    auto overrides = config::StartupOverrides::from_env(env);
    if (!overrides) {
        return std::unexpected(std::move(overrides).error());
    }
    auto request = config::StartupRequest::from_pairs(cmd.requests);
    if (!request) {
        return std::unexpected(std::move(request).error());
    }
    // Environment and request overrides go into the effective config only; the record printed at
    // the top level stays that of the file.
    auto effective = loaded->effective_with_request(*overrides, *request);
    auto metrics = config::metrics_origin(loaded->config.metrics, env);

    // A separate JSON value, so the underscored keys added below are shown beside the record's own
    // and never become part of the config.
    auto value = record_value(loaded->config);
    auto& o = value.as_object();
    o["_file_origin"] = config::to_string(loaded->origin);
    o["_needs_migration"] = loaded->origin == config::ConfigOrigin::legacy;
    o["_provenance"] = loaded->provenance.to_value();
    o["_effective"] = record_value(effective.config);
    o["_effective_provenance"] = effective.provenance.to_value();
    o["_metrics"] = json::object{{"on", metrics.on}, {"origin", metrics.origin}};
    out << pretty(value);
    return 0;
}

std::expected<int, std::string> migrate(std::filesystem::path const& folder,
                                        ConfigMigrate const& cmd, std::ostream& out,
                                        std::ostream& err) {
    auto const path = (folder / config::machine_json).string();
    // Tested before `rollback`: if both are set, only the preview is printed and nothing is rolled
    // back.
    if (cmd.dry_run) {
        auto preview = config::preview_migration(folder);
        if (!preview) {
            return std::unexpected(std::move(preview).error());
        }
        // Written field by field, because `pretty` would sort the keys and this order would be
        // lost.
        std::string text;
        norvo_json::Writer w(text, norvo_json::Style::pretty);
        w.begin_object();
        w.field("path", std::string_view(preview->path.string()));
        w.field("origin", config::to_string(preview->origin));
        w.field("changed", preview->changed);
        w.key("canonical");
        w.value(record_value(preview->canonical));
        w.key("backup_path_pattern");
        if (preview->backup_path_pattern) {
            w.string(*preview->backup_path_pattern);
        } else {
            // The key is written even when there is no pattern, so a reader of the output finds it
            // every time.
            w.null();
        }
        w.field("backup_retention", static_cast<std::uint64_t>(preview->backup_retention));
        w.end_object();
        out << text << '\n';
        return 0;
    }
    if (cmd.rollback) {
        auto outcome = config::rollback(folder, *cmd.rollback);
        if (!outcome) {
            return std::unexpected(std::move(outcome).error());
        }
        if (outcome->changed) {
            // Empty when nothing was pruned, so each message below needs one form only; for 2 it
            // is "; pruned 2 older backups".
            std::string suffix = outcome->pruned > 0
                                     ? fmt::format("; pruned {} older backups", outcome->pruned)
                                     : std::string();
            if (outcome->safety_backup) {
                out << fmt::format("rolled back {}; source {}; safety backup {}{}\n", path,
                                   outcome->source.string(), outcome->safety_backup->string(),
                                   suffix);
            } else {
                out << fmt::format("rolled back {}; source {}{}\n", path, outcome->source.string(),
                                   suffix);
            }
        } else {
            // A rollback that changes nothing is a success too, so running the same one again does
            // no harm.
            out << fmt::format("rollback already applied to {}; source {}\n", path,
                               outcome->source.string());
        }
        if (outcome->warning) {
            // A warning does not change the result: the command still returns 0.
            err << "warning: " << *outcome->warning << '\n';
        }
        return 0;
    }
    auto outcome = config::migrate(folder);
    if (!outcome) {
        return std::unexpected(std::move(outcome).error());
    }
    if (outcome->changed) {
        auto backup = outcome->backup ? outcome->backup->string() : std::string();
        if (outcome->pruned > 0) {
            out << fmt::format("migrated {}; backup {}; pruned {} older backups\n", path, backup,
                               outcome->pruned);
        } else {
            out << fmt::format("migrated {}; backup {}\n", path, backup);
        }
    } else {
        out << fmt::format("no migration needed for {}\n", path);
    }
    if (outcome->warning) {
        err << "warning: " << *outcome->warning << '\n';
    }
    return 0;
}

}  // namespace

std::expected<int, std::string> config_command(std::filesystem::path const& folder,
                                               ConfigCommand const& command,
                                               config::Environment const& env, std::ostream& out,
                                               std::ostream& err) {
    if (auto const* s = std::get_if<ConfigShow>(&command)) {
        return show(folder, *s, env, out, err);
    }
    if (auto const* m = std::get_if<ConfigMigrate>(&command)) {
        return migrate(folder, *m, out, err);
    }
    // ConfigSet is what remains after the two tests above. `std::get` throws for any other
    // alternative, so a new command needs its own test before this line.
    auto const& set = std::get<ConfigSet>(command);
    // The lambda refers to `set`, which is fine because `change_config` calls it before returning.
    // On failure the function leaves here, so "saved" is printed only after the file was written.
    NORVO_TRY(change_config(
        folder, set.key, [&](config::MachineConfig& c) { return set_key(c, set.key, set.value); }));
    out << fmt::format("saved {}\n", (folder / config::machine_json).string());
    return 0;
}

}  // namespace norvo_machine::enrol
