/*
 * Turns the catalogue's path templates, globs and ids into answers. A template goes through
 * `expand`, where `base_of` settles the part before the first slash and the remainder is appended;
 * both `resolve` methods and `home_default` rest on that. Variable values come from the caller's
 * `lookup`, and paths are only put together, never checked on disk.
 */
#include "agent-catalog/preset.hpp"

#include <algorithm>

namespace norvo_agent_catalog {

namespace fs = std::filesystem;

namespace {

struct Placeholder {
    std::string_view head;
    std::string_view var;
    std::string_view fallback;
};

// `base_of` picks entries 0 and 3 by index for "@app_support", so the order matters.
constexpr Placeholder placeholders[] = {
    {"$XDG_CONFIG_HOME", "XDG_CONFIG_HOME", ".config"},
    {"$XDG_DATA_HOME", "XDG_DATA_HOME", ".local/share"},
    {"$XDG_STATE_HOME", "XDG_STATE_HOME", ".local/state"},
    {"%APPDATA%", "APPDATA", "AppData/Roaming"},
    {"%LOCALAPPDATA%", "LOCALAPPDATA", "AppData/Local"},
};

std::optional<fs::path> from_variable(Placeholder const& p, fs::path const& home,
                                      Lookup const& lookup) {
    // A variable set to an empty string counts as unset: an empty XDG_DATA_HOME with home
    // "/home/u" gives "/home/u/.local/share".
    if (auto value = lookup(p.var); value && !value->empty()) {
        return fs::path(*value);
    }
    return home / p.fallback;
}

std::optional<fs::path> base_of(std::string_view head, fs::path const& home, Lookup const& lookup,
                                System system) {
    if (head.empty()) {
        return fs::path{};
    }
    if (head == "~") {
        return home;
    }
    for (auto const& p : placeholders) {
        if (head == p.head) {
            return from_variable(p, home, lookup);
        }
    }
    if (head == "@app_support") {
        switch (system) {
            case System::mac_os:
                return home / "Library/Application Support";
            case System::linux_os:
                return from_variable(placeholders[0], home, lookup);
            case System::windows:
                return from_variable(placeholders[3], home, lookup);
        }
    }
    // Known heads have returned by now, so a leading special character means an unknown
    // placeholder, such as "$FOO" or "~x"; refusing it keeps it from becoming a literal folder
    // name. `front()` relies on the empty-head return above.
    if (head.front() == '$' || head.front() == '%' || head.front() == '@' || head.front() == '~') {
        return std::nullopt;
    }
    return fs::path(head);
}

// Compares the path elements as text without resolving links, so two names for one folder count as
// different.
bool same_path(fs::path const& a, fs::path const& b) { return a.compare(b) == 0; }

}  // namespace

Lookup no_variables() {
    return [](std::string_view) { return std::optional<std::string>{}; };
}

std::optional<fs::path> expand(std::string_view template_text, fs::path const& home,
                               Lookup const& lookup, System system) {
    auto slash = template_text.find('/');
    auto head = template_text.substr(0, slash);
    auto rest =
        slash == std::string_view::npos ? std::string_view{} : template_text.substr(slash + 1);
    auto base = base_of(head, home, lookup, system);
    if (!base) {
        return std::nullopt;
    }
    // Appending an empty path would add a trailing separator, turning "/home/u" into "/home/u/".
    if (!rest.empty()) {
        *base /= rest;
    }
    return base;
}

bool one_star(std::string_view pattern, std::string_view name) {
    auto star = pattern.find('*');
    if (star == std::string_view::npos) {
        return pattern == name;
    }
    auto prefix = pattern.substr(0, star);
    auto suffix = pattern.substr(star + 1);
    // The length check stops prefix and suffix from sharing bytes: "ab*ba" must not match "aba".
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

std::optional<fs::path> UsageSource::home_default(System system, fs::path const& home) const {
    auto const& list = roots.pick(system);
    if (list.empty()) {
        return std::nullopt;
    }
    return expand(list.front(), home, no_variables(), system);
}

// An override puts a folder in front of the default roots instead of replacing them: a value
// "/data" with subpath "logs" gives "/data/logs" first, then the expanded roots, leaving out a
// root equal to it.
std::vector<fs::path> UsageSource::resolve(fs::path const& home, Lookup const& lookup) const {
    std::vector<fs::path> out;
    auto add = [&out](fs::path p) {
        if (std::none_of(out.begin(), out.end(), [&](auto const& o) { return same_path(o, p); })) {
            out.push_back(std::move(p));
        }
    };
    for (auto const& o : overrides) {
        if (o.is_file) {
            continue;
        }
        if (auto value = lookup(o.var); value && !value->empty()) {
            fs::path p(*value);
            // An empty subpath would leave a trailing separator, and "/data/" does not compare
            // equal to "/data", so the duplicate check would miss it.
            if (!o.subpath.empty()) {
                p /= o.subpath;
            }
            add(std::move(p));
            break;
        }
    }
    for (auto t : roots.here()) {
        if (auto p = expand(t, home, lookup)) {
            add(std::move(*p));
        }
    }
    return out;
}

std::optional<bool> UsageSource::includes(std::string_view name) const {
    bool matched = false;
    for (auto glob : globs) {
        if (!glob.starts_with("**/")) {
            return std::nullopt;
        }
        auto rest = glob.substr(3);
        if (rest.find_first_of("/?[{") != std::string_view::npos ||
            std::count(rest.begin(), rest.end(), '*') > 1) {
            return std::nullopt;
        }
        // There is no early return on a match, because a later glob that a name alone cannot
        // decide must still turn the answer into nothing.
        matched = matched || one_star(rest, name);
    }
    return matched;
}

// Unlike `UsageSource::resolve`, this takes the system from the caller and keeps duplicates.
std::vector<fs::path> CleanItem::resolve(System system, fs::path const& home,
                                         Lookup const& lookup) const {
    std::vector<fs::path> out;
    for (auto t : roots.pick(system)) {
        if (auto p = expand(t, home, lookup, system)) {
            out.push_back(std::move(*p));
        }
    }
    return out;
}

std::optional<Texts> BridgeSpec::tier_args(norvo_tools::agent::Tier tier) const {
    switch (tier) {
        case norvo_tools::agent::Tier::text_only:
            return text_only;
        case norvo_tools::agent::Tier::read_only:
            return read_only;
    }
    return std::nullopt;
}

Preset const* Preset::find(std::string_view id) {
    for (auto const& p : PRESETS) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

UsageSource const* Preset::source(std::string_view source_id) const {
    for (auto const& s : usage) {
        if (s.id == source_id) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace norvo_agent_catalog
