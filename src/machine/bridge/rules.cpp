/*
 * Works out, without starting an agent, which preset answers a prompt, with which arguments, in
 * which folder, and what its sandbox may touch. `choose` yields a preset together with its bridge
 * settings, the pair that `argv` and `profile` work from, and the folders found by `runtime_dirs`
 * reach `profile` through its inputs. `cwd_refusal` and `profile` both build on
 * `closed_home_places` and `real_outside`, so what is refused as a working folder and what is
 * closed to reads follow one list. No state is kept between calls, but links and folders are
 * looked up on disk at the time of the call.
 */
#include "machine/bridge/rules.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

#include "tools/floor.hpp"
#include "tools/secret_places.hpp"

namespace norvo_machine::bridge {

namespace fs = std::filesystem;
using norvo_tools::ErrorCode;

namespace {

// Compares the paths element by element without touching the disk, so a link and its target count
// as different.
bool same(fs::path const& a, fs::path const& b) { return a.compare(b) == 0; }

// Follows links. A path that is missing or cannot be examined counts as not regular, as the error
// lands in `ec` instead of being thrown.
bool regular(fs::path const& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string tier_name(Tier t) { return t == Tier::read_only ? "read_only" : "text_only"; }

std::vector<std::string> strings(norvo_agent_catalog::Texts texts) {
    return {texts.begin(), texts.end()};
}

// No allow-list lets any id pass, while an empty list lets none pass.
bool allowed_by(norvo_tools::gate::AgentsCeiling const& policy, std::string_view id) {
    return !policy.allow ||
           std::find(policy.allow->begin(), policy.allow->end(), id) != policy.allow->end();
}

// The home's places that a run never reads or works in: the write floor's fixed places there
// and every secret place, each once, joined to `home`. The config folder is listed for the
// secret places named by their first letters.
std::vector<fs::path> closed_home_places(fs::path const& home) {
    namespace secret = norvo_tools::secret_places;
    std::vector<fs::path> out;
    auto add = [&](fs::path place) {
        // A place that both the floor and the secret list name is kept once, at its first
        // position.
        if (std::none_of(out.begin(), out.end(), [&](auto const& p) { return same(p, place); })) {
            out.push_back(std::move(place));
        }
    };
    for (auto const& place : norvo_tools::floor::fixed_places(home)) {
        if (norvo_exec::sandbox::starts_with(place, home)) {
            add(place);
        }
    }
    for (auto place : secret::home) {
        add(home / place);
    }
    auto const config = home / secret::config_folder;
    for (auto name : secret::config_names) {
        add(config / name);
    }
    std::error_code ec;
    // A config folder that is missing or cannot be opened gives the end iterator at once, and an
    // error midway ends the loop, so the places found so far are still returned.
    for (fs::directory_iterator it(config, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(secret::config_prefix)) {
            add(it->path());
        }
    }
    return out;
}

// Where `place` really is when a link on its way leads out of the home (as given, or as
// `real_home` its canonical path); none when it does not or cannot be resolved.
std::optional<fs::path> real_outside(fs::path const& place, fs::path const& home,
                                     fs::path const& real_home) {
    std::error_code ec;
    auto target = fs::canonical(place, ec);
    // Both spellings of the home are needed because `target` has its links resolved. With a home
    // `/h` that links to `/data/h`, the place `/h/keys` resolves to `/data/h/keys`, which only the
    // test against `real_home` finds to be inside. A place that does not exist ends here through
    // `ec`.
    if (ec || norvo_exec::sandbox::starts_with(target, home) ||
        norvo_exec::sandbox::starts_with(target, real_home)) {
        return std::nullopt;
    }
    return target;
}

// Keeps the given path when it cannot be resolved, so a home that does not exist can still be
// compared by name.
fs::path canonical_or_given(fs::path const& path) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    return ec ? path : real;
}

}  // namespace

std::vector<Chosen> drivable() {
    std::vector<Chosen> out;
    // Taken by reference, since the result points at the catalogue's own entries.
    for (auto const& p : norvo_agent_catalog::PRESETS) {
        if (p.bridge && p.bridge->protocol == norvo_tools::agent::Protocol::headless_json) {
            out.push_back({&p, &*p.bridge});
        }
    }
    return out;
}

std::expected<Chosen, ToolError> choose(norvo_tools::gate::AgentsCeiling const& policy,
                                        std::optional<std::string> const& requested,
                                        std::function<bool(std::string_view)> const& installed) {
    // A default from the policy passes the same tests as a requested name: if it fails one, the
    // call fails and the search below is not tried.
    auto name = requested ? requested : policy.default_agent;
    if (name) {
        if (*name != "claude-code" && *name != "codex") {
            return std::unexpected(ToolError{
                ErrorCode::not_found,
                fmt::format("no agent `{}` can be prompted; agent_list shows which can", *name)});
        }
        // The order of the tests decides the error: an agent that is both outside the allow-list
        // and not installed gives `denied`.
        if (!allowed_by(policy, *name)) {
            return std::unexpected(ToolError{
                ErrorCode::denied,
                fmt::format("this machine's owner does not let `{}` be prompted", *name)});
        }
        // Used below without a null test, so both names accepted above must stay in the catalogue
        // with bridge settings.
        auto const* preset = Preset::find(*name);
        if (!installed(*name)) {
            return std::unexpected(
                ToolError{ErrorCode::not_found,
                          fmt::format("{} is not installed on this machine", preset->name)});
        }
        return Chosen{preset, &*preset->bridge};
    }
    for (auto const& c : drivable()) {
        // With an allow-list the order of the catalogue decides, not that of the list.
        bool listed = policy.allow ? allowed_by(policy, c.preset->id)
                                   : (c.preset->id == "claude-code" || c.preset->id == "codex");
        if (listed && installed(c.preset->id)) {
            return c;
        }
    }
    return std::unexpected(ToolError{ErrorCode::not_found,
                                     "no agent that can be prompted is installed on this machine"});
}

bool read_only_allowed(norvo_tools::gate::AgentsCeiling const& policy) {
    return !policy.tier || *policy.tier == Tier::read_only;
}

bool session_ok(std::string_view id) {
    // The id becomes an argument of its own, where a leading dash could make the agent read it as
    // an option.
    if (id.empty() || id.size() > 128 || id.front() == '-') {
        return false;
    }
    // The ranges are spelled out so that the locale has no say; a byte of a non-ASCII letter fails
    // them.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == ':';
    });
}

std::expected<std::vector<std::string>, ToolError> argv(BridgeSpec const& bridge, Tier tier,
                                                        std::optional<std::string> const& session) {
    auto out = strings(bridge.base);
    auto tier_args = bridge.tier_args(tier);
    if (!tier_args) {
        return std::unexpected(ToolError{
            ErrorCode::denied, fmt::format("this agent has no `{}` tier here", tier_name(tier))});
    }
    out.insert(out.end(), tier_args->begin(), tier_args->end());
    // Without a session neither the resume arguments nor an id is added, so an agent that cannot
    // resume still takes new prompts. With session `s1` the order is base, tier, resume, `s1`,
    // tail: the id has to follow the resume arguments directly.
    if (session) {
        if (!bridge.resume) {
            return std::unexpected(ToolError::bad_args("this agent cannot continue a session"));
        }
        if (!session_ok(*session)) {
            return std::unexpected(ToolError::bad_args("`session` is not a session id"));
        }
        out.insert(out.end(), bridge.resume->begin(), bridge.resume->end());
        out.push_back(*session);
    }
    out.insert(out.end(), bridge.tail.begin(), bridge.tail.end());
    return out;
}

// Tests the floor around `cwd`, then the closed places of the home in both directions, then the
// floor below `cwd`; the first hit gives the message. The closed places count by name, whether or
// not they exist.
std::optional<std::string> cwd_refusal(fs::path const& cwd, fs::path const& home) {
    if (auto place = norvo_tools::floor::write_floor(cwd, home)) {
        return fmt::format("{} is inside {}", cwd.native(), *place);
    }
    auto const real_home = canonical_or_given(home);
    for (auto const& name : closed_home_places(home)) {
        // A place kept as a link outside the home is judged by its target's name too.
        std::vector<fs::path> spellings{name};
        if (auto real = real_outside(name, home, real_home)) {
            spellings.push_back(std::move(*real));
        }
        for (auto const& place : spellings) {
            // Both directions matter: for a place `/h/keys`, the folder `/h/keys/old` lies inside
            // it, and `/h` itself holds it.
            if (norvo_exec::sandbox::starts_with(cwd, place)) {
                return fmt::format("{} is inside {}", cwd.native(), place.native());
            }
            if (norvo_exec::sandbox::starts_with(place, cwd)) {
                return fmt::format("{} holds {}", cwd.native(), place.native());
            }
        }
    }
    // The run may write in its folder: no place of the floor may lie below it.
    if (auto place = norvo_tools::floor::held_place(cwd, home)) {
        // `held_place` may give a path from the root or one relative to the home; the latter is
        // joined to the home so that the message shows a full path.
        return fmt::format("{} holds {}", cwd.native(),
                           (place->starts_with('/') ? fs::path(*place) : home / *place).native());
    }
    return std::nullopt;
}

std::vector<fs::path> runtime_dirs(fs::path const& program, std::optional<std::string> const& path,
                                   fs::path const& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The package is looked for from the real file, because the program is often found through a
    // link in a folder of commands.
    auto real = fs::canonical(program, ec);
    if (ec) {
        real = program;
    }
    auto folder = real.parent_path();
    std::optional<fs::path> package;
    // Looks at four folders at most, starting with the program's own. For `/h/lib/tool/bin/cli` it
    // tries `/h/lib/tool/bin` and then `/h/lib/tool`, and stops at the first that holds a
    // `package.json`.
    for (int i = 0; i < 4 && !folder.empty(); ++i) {
        if (regular(folder / "package.json")) {
            package = folder;
            break;
        }
        // The root is its own parent, so climbing further would look at it again.
        if (folder == folder.parent_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    if (package) {
        out.push_back(*package);
    } else if (real.has_parent_path()) {
        out.push_back(real.parent_path());
    }
    if (program.has_parent_path()) {
        out.push_back(program.parent_path());
    }
    std::string_view text = path ? std::string_view(*path) : std::string_view{};
    while (!text.empty()) {
        auto colon = text.find(':');
        fs::path entry(text.substr(0, colon));
        // The last entry has no colon: `substr` has then taken the whole rest, and emptying `text`
        // ends the loop.
        text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
        // Entries outside the home need no opening, since `profile` closes the home.
        if (entry.empty() || !norvo_exec::sandbox::starts_with(entry, home) ||
            !regular(entry / "node")) {
            continue;
        }
        if (std::none_of(out.begin(), out.end(), [&](auto const& p) { return same(p, entry); })) {
            out.push_back(entry);
        }
    }
    return out;
}

norvo_exec::sandbox::Profile profile(Preset const& preset, BridgeSpec const& bridge, Tier tier,
                                     ProfileInputs const& in) {
    auto const none = norvo_agent_catalog::no_variables();
    norvo_exec::sandbox::Profile p;
    p.write.push_back(in.run_folder);
    for (auto t : bridge.writable) {
        if (auto e = norvo_agent_catalog::expand(t, in.home, none)) {
            p.write.push_back(*e);
        }
    }
    if (!in.temporary.empty()) {
        std::error_code ec;
        // The canonical path also drops a trailing slash, which would leave `filename()` empty:
        // `/x/T/` becomes `/x/T` and makes `/x/C` writable.
        auto real = fs::canonical(in.temporary, ec);
        if (!ec && real.filename() == "T") {
            p.write.push_back(real.parent_path() / "C");
        }
    }
    // The home is closed as a whole and `read` lists the exceptions, so a new file in the home
    // stays closed until a rule here opens it.
    p.deny_read.push_back(in.home);
    p.read = in.runtime_dirs;
    for (auto t : bridge.readable) {
        if (auto e = norvo_agent_catalog::expand(t, in.home, none)) {
            p.read.push_back(*e);
        }
    }
    if (tier == Tier::read_only) {
        p.read.push_back(in.cwd);
    }
    // No keychain here: every agent keeps its sign-in in its credentials file, which it must
    // read and may replace when it renews the sign-in.
    for (auto const& item : preset.clean) {
        if (item.disk_class != norvo_tools::disk::DiskClass::secret) {
            continue;
        }
        for (auto const& path : item.resolve(norvo_agent_catalog::built_system, in.home, none)) {
            p.read.push_back(path);
            p.replace_file = path;
        }
    }
    // A key or credentials place of the home reached through a link that leads out of the
    // home: what it points at is closed by that name too.
    auto const real_home = canonical_or_given(in.home);
    for (auto const& place : closed_home_places(in.home)) {
        // Places that stay inside the home yield no target; the entry for the home covers them.
        auto target = real_outside(place, in.home, real_home);
        if (target && std::none_of(p.deny_read.begin(), p.deny_read.end(),
                                   [&](auto const& d) { return same(d, *target); })) {
            p.deny_read.push_back(*target);
        }
    }
    p.network = in.network;
    return p;
}

}  // namespace norvo_machine::bridge
