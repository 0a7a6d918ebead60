/*
 * Works out whether an agent is installed, purely from text and lists the caller supplies.
 * `probe_line` builds the login shell's script from the names `probe_vars` collects, and
 * `read_probe` turns the printed text back into values, so both must agree on the marker strings.
 * Separately, `resolve` picks a program from the candidates, using `is_this` for ownership and
 * `is_old` for the version. No state is kept between calls.
 */
#include "agent-catalog/installed.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace norvo_agent_catalog::installed {

namespace {

// `probe_line` spells these strings out again in its literals, so a change here has to be made
// there too, or `read_probe` no longer recognises the lines.
constexpr std::string_view begin_marker = "__norvo_probe_begin";
constexpr std::string_view path_marker = "__norvo_path=";
constexpr std::string_view env_marker = "__norvo_env_";
constexpr std::string_view end_marker = "__norvo_probe_end";

std::string_view trim_end(std::string_view line) {
    auto end = line.find_last_not_of(" \t\r\n\v\f");
    return end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1);
}

// Yields one to three numbers, splitting at ".", "-" and "+" and stopping after the third:
// "1.0.0-beta" gives {1, 0, 0} and "0.9" gives {0, 9}. Short versions are not padded with zeros.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (out.size() < 3) {
        auto stop = text.find_first_of(".-+", start);
        auto piece = text.substr(start, stop == std::string_view::npos ? text.npos : stop - start);
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // A piece counts only when it is digits to its end and fits 64 bits; "x", "3rc" and an
        // empty or oversized piece become 0.
        if (ec != std::errc{} || ptr != piece.data() + piece.size()) {
            n = 0;
        }
        out.push_back(n);
        if (stop == std::string_view::npos) {
            break;
        }
        start = stop + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> probe_vars(std::span<Preset const> presets) {
    std::vector<std::string> out;
    for (auto const& p : presets) {
        for (auto const& s : p.usage) {
            for (auto const& o : s.overrides) {
                out.emplace_back(o.var);
            }
        }
    }
    for (auto v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        out.emplace_back(v);
    }
    // `std::unique` removes only neighbouring repeats, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string probe_line(std::span<Preset const> presets) {
    std::string out = "echo __norvo_probe_begin; echo \"__norvo_path=$PATH\"; ";
    for (auto const& v : probe_vars(presets)) {
        out += "echo \"__norvo_env_" + v + "=$" + v + "\"; ";
    }
    out += "echo __norvo_probe_end";
    return out;
}

std::optional<Probe> read_probe(std::string_view output) {
    bool begun = false;
    Probe probe;
    while (!output.empty()) {
        auto nl = output.find('\n');
        auto line = trim_end(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (!begun) {
            begun = line == begin_marker;
            continue;
        }
        if (line == end_marker) {
            return probe;
        }
        if (line.starts_with(path_marker)) {
            auto rest = line.substr(path_marker.size());
            probe.path = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
        } else if (line.starts_with(env_marker)) {
            auto rest = line.substr(env_marker.size());
            auto eq = rest.find('=');
            // Only the first "=" separates, so a value may contain more of them. An unset variable
            // prints as a name and a bare "=", and is left out of the map.
            if (eq == std::string_view::npos || eq + 1 == rest.size()) {
                continue;
            }
            probe.vars[std::string(rest.substr(0, eq))] = std::string(rest.substr(eq + 1));
        }
    }
    return std::nullopt;
}

bool is_this(Preset const& preset, Candidate const& candidate) {
    if (preset.markers.empty()) {
        return true;
    }
    return std::any_of(preset.markers.begin(), preset.markers.end(), [&](Text marker) {
        return candidate.real.find(marker) != std::string::npos;
    });
}

bool is_old(std::optional<std::string_view> min_version, Candidate const& candidate) {
    if (!min_version || !candidate.version) {
        return false;
    }
    auto have = version_numbers(*candidate.version);
    auto need = version_numbers(*min_version);
    // A list that is a prefix of the other compares as smaller: {1, 0} is below {1, 0, 0}, so
    // "1.0" is old against "1.0.0" while "2" is not.
    return std::lexicographical_compare(have.begin(), have.end(), need.begin(), need.end());
}

// Runs two passes: the first looks for a candidate that fits, the second, reached only when none
// does, remembers the first candidate of each kind of failure. Old outranks foreign and foreign
// outranks broken, whatever the candidates' order.
std::optional<std::variant<Installed, Problem>> resolve(
    Preset const& preset, std::span<ProgramCandidates const> programs) {
    auto fits = [&](Candidate const& c) {
        return c.usable && is_this(preset, c) && !is_old(preset.min_version, c);
    };
    for (auto const& program : programs) {
        auto const& list = program.candidates;
        auto chosen = std::find_if(list.begin(), list.end(), fits);
        if (chosen == list.end()) {
            continue;
        }
        Installed out{.path = chosen->path,
                      .real = chosen->real,
                      .version = chosen->version,
                      .on_path = chosen->on_path,
                      .program = program.program};
        for (auto it = list.begin(); it != list.end(); ++it) {
            // `others` may hold usable files that are foreign or too old, but never candidates of
            // another program name.
            if (it != chosen && it->usable) {
                out.others.push_back(*it);
            }
        }
        return out;
    }
    Candidate const* old = nullptr;
    Candidate const* foreign = nullptr;
    Candidate const* broken = nullptr;
    for (auto const& program : programs) {
        for (auto const& c : program.candidates) {
            if (!c.usable) {
                broken = broken ? broken : &c;
            } else if (is_this(preset, c)) {
                old = old ? old : &c;
            } else {
                foreign = foreign ? foreign : &c;
            }
        }
    }
    // A usable candidate of this preset can have failed the first pass only by being old, and
    // `is_old` needs a known version, so `version` is set here.
    if (old) {
        return Problem{Problem::Old{old->path, old->version.value_or("")}};
    }
    if (foreign) {
        return Problem{Problem::Foreign{foreign->path}};
    }
    if (broken) {
        return Problem{Problem::Broken{broken->path}};
    }
    return std::nullopt;
}

}  // namespace norvo_agent_catalog::installed
