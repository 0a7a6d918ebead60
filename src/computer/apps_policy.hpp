#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.hpp"

/// Which applications the computer-use tools may send input to: the owner's allow and deny
/// patterns under "apps" in ceiling.json, below built-in rules no configuration can lift.
namespace norvo_computer {

/// Never controlled, whatever the lists say.
inline constexpr std::array<std::string_view, 8> never_controlled = {
    "*1password*", "*bitwarden*",       "*keepass*",        "*dashlane*",
    "*lastpass*",  "*keychain access*", "*keychainaccess*", "*norvo*"};

inline constexpr std::array<std::string_view, 10> terminal_words = {
    "terminal", "iterm",   "kitty",   "alacritty", "wezterm",
    "xterm",    "konsole", "ghostty", "tilix",     "terminator"};

enum class VerdictKind { allowed, ask, denied };

struct Verdict {
    VerdictKind kind = VerdictKind::ask;
    std::string reason{};

    /// "allowed", "ask" or "denied", as the window list labels windows.
    std::string_view word() const;
};

struct AppsPolicy {
    std::vector<std::string> allow{};
    std::vector<std::string> deny{};

    /// The verdict for input into `app` (with its window's title when known); the first rule
    /// that applies decides: built-in list, protected settings panes, deny list, terminals
    /// without the exec class, allow list, else ask.
    Verdict verdict(std::string_view app, std::optional<std::string_view> title,
                    bool exec_allowed) const;

    /// Reads the "apps" value: an object with optional `allow` and `deny` arrays of strings
    /// (unknown keys skipped, null as empty), or an array of at most two such arrays (allow,
    /// deny).
    static norvo_json::Result<AppsPolicy> read(boost::json::value const& v);

    /// Reads the "apps" value from JSON text, refusing a duplicated key.
    static norvo_json::Result<AppsPolicy> read_text(std::string_view text);

    bool operator==(AppsPolicy const&) const = default;
};

/// Whether `pattern` matches all of `text`, both fully lowercased and taken as Unicode scalar
/// values: `?` is any one character, `*` any run, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

/// The same over scalar values that are already lowercased.
bool glob_match_lowered(std::u32string_view pattern, std::u32string_view text);

/// Whether the lowercased app contains one of the terminal words.
bool is_terminal(std::string_view app);

}  // namespace norvo_computer
