/*
 * Changes exposures.json and the "http" section of ceiling.json together, under one configuration
 * lock. Opening checks the name and port, loads both files, edits them in memory and only then
 * writes, so a refusal or an unreadable file leaves both as they were. Stopping does the same, but
 * touches the ceiling only when the port has no other name. The ceiling is split into its section
 * and the remaining keys on reading and joined again on writing.
 */
#include "machine/exposures/change.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "json/sorted_writer.hpp"
#include "json/writer.hpp"
#include "machine/config/transaction.hpp"
#include "machine/exposures/exposures_file.hpp"
#include "machine/exposures/http_ceiling.hpp"
#include "machine/exposures/read_json.hpp"
#include "machine/exposures/rules.hpp"

namespace norvo_machine::exposures {

namespace {

// ceiling.json as an object, with its "http" section taken out of it.
struct Ceiling {
    // Every other top-level key, carried through the change so that rewriting the file does not
    // drop it.
    boost::json::object rest;
    HttpCeiling http;
};

std::expected<Ceiling, std::string> read_ceiling(std::filesystem::path const& folder) {
    auto value = read_json(folder, ceiling_file);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    Ceiling out;
    if (*value) {
        // `read_http` takes a non-object as an empty section, but here the file is about to be
        // rewritten, and going on would destroy what it holds.
        if (!(*value)->is_object()) {
            return std::unexpected(
                fmt::format("{} is not an object; fix it by hand", ceiling_file));
        }
        out.rest = std::move((*value)->as_object());
    }
    if (auto it = out.rest.find("http"); it != out.rest.end()) {
        auto http = norvo_json::read<HttpCeiling>(it->value());
        if (!http) {
            return std::unexpected(
                fmt::format("{} http: {}", ceiling_file, http.error().message()));
        }
        out.http = std::move(*http);
        out.rest.erase(it);
    }
    return out;
}

// Puts the section back unless both sets are empty, and writes the whole file with its keys
// sorted at every level.
std::expected<void, std::string> write_ceiling(std::filesystem::path const& folder, Ceiling ceiling,
                                               config::Faults& faults) {
    // The key was taken out on reading, so skipping this step is what removes an emptied section:
    // with 3000 the only port and no other keys, stopping it writes `{}`.
    if (!ceiling.http.expose.empty() || !ceiling.http.public_.empty()) {
        std::string section = norvo_json::encode(ceiling.http);
        ceiling.rest["http"] = *norvo_json::parse(section);
    }
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    norvo_json::write_sorted(w, boost::json::value(std::move(ceiling.rest)));
    out += '\n';
    auto done = config::write_private(folder, ceiling_file, out, faults);
    if (!done) {
        return std::unexpected(fmt::format("{}: {}", ceiling_file, done.error().message()));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> chosen_name(std::uint16_t port,
                                                    std::optional<std::string> const& name) {
    // Port 0 without a name becomes "0", which is a valid name, so the port needs its own test
    // below.
    std::string chosen = name ? *name : std::to_string(port);
    if (!valid_name(chosen)) {
        return std::unexpected(fmt::format("{}: a name is 1 to {} of a-z and 0-9",
                                           norvo_base::quoted(chosen), max_name_bytes));
    }
    if (port == 0) {
        return std::unexpected(std::string("port 0 is not a port"));
    }
    return chosen;
}

std::expected<std::string, std::string> open(std::filesystem::path const& folder,
                                             std::uint16_t port,
                                             std::optional<std::string> const& name, bool public_,
                                             config::Faults& faults) {
    auto chosen = NORVO_TRY(chosen_name(port, name));
    // Held until the function returns, so no other holder of this lock can change the files
    // between the reads and the writes.
    auto held = config::acquire_config_lock(folder);
    if (!held) {
        return std::unexpected(held.error().message());
    }
    auto list = NORVO_TRY(read_list(folder));
    for (auto const& e : list) {
        if (e.name == chosen && e.port != port) {
            return std::unexpected(fmt::format(
                "{} is open for port {}; stop it first or give --name", chosen, e.port));
        }
    }
    // Removed before the count: with 32 open, giving one of their names again for its own port
    // leaves 31 and passes.
    std::erase_if(list, [&](auto const& e) { return e.name == chosen; });
    if (list.size() >= max_exposures) {
        return std::unexpected(
            fmt::format("{} exposures are open, the most a machine holds", list.size()));
    }
    auto ceiling = NORVO_TRY(read_ceiling(folder));
    ceiling.http.expose.insert(port);
    // This only adds. Reopening a public port as not public leaves it in the set, and the entry's
    // own flag then decides.
    if (public_) {
        ceiling.http.public_.insert(port);
    }
    // If the list write fails after this, the port is allowed but the new entry is not listed.
    NORVO_TRY(write_ceiling(folder, std::move(ceiling), faults));
    list.push_back(Exposure{.name = chosen, .port = port, .public_ = public_});
    NORVO_TRY(write_list(folder, list, faults));
    return chosen;
}

std::expected<bool, std::string> stop(std::filesystem::path const& folder, std::string_view name,
                                      config::Faults& faults) {
    auto held = config::acquire_config_lock(folder);
    if (!held) {
        return std::unexpected(held.error().message());
    }
    auto list = NORVO_TRY(read_list(folder));
    auto it = std::find_if(list.begin(), list.end(), [&](auto const& e) { return e.name == name; });
    if (it == list.end()) {
        return false;
    }
    auto port = it->port;
    list.erase(it);
    bool shared =
        std::any_of(list.begin(), list.end(), [&](auto const& e) { return e.port == port; });
    // Names may share a port. While another entry uses it the ceiling stays untouched, including
    // the port's place in the public set.
    if (!shared) {
        auto ceiling = NORVO_TRY(read_ceiling(folder));
        ceiling.http.expose.erase(port);
        ceiling.http.public_.erase(port);
        NORVO_TRY(write_ceiling(folder, std::move(ceiling), faults));
    }
    // If this write fails, the entry stays listed with its port no longer allowed. Stopping it
    // again works, since erasing an absent port from the sets does nothing.
    NORVO_TRY(write_list(folder, list, faults));
    return true;
}

}  // namespace norvo_machine::exposures
