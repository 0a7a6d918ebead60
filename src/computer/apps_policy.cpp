/*
 * Decides whether input may go to an application, and reads the owner's lists that take part in
 * the decision. read_text parses JSON and passes the value to read, which fills an AppsPolicy;
 * verdict then tests an app against the built-in rules and those lists. Names, titles and patterns
 * all pass through lowered(), so matching ignores case and works on whole characters, not bytes.
 */
#include "computer/apps_policy.hpp"

#include "base/utf8_case.hpp"
#include "computer/texts.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"

namespace norvo_computer {

namespace json = boost::json;
using norvo_base::utf8::decode;
using norvo_base::utf8::to_lower;

namespace {

std::u32string lowered(std::string_view s) { return to_lower(decode(s)); }

// The needle is widened byte by byte, which is right for ASCII only. It must be lowercase already,
// like the text it is sought in.
bool contains(std::u32string_view hay, std::string_view ascii_needle) {
    std::u32string needle(ascii_needle.begin(), ascii_needle.end());
    return hay.find(needle) != std::u32string_view::npos;
}

bool equals(std::u32string_view s, std::string_view ascii) {
    return s == std::u32string(ascii.begin(), ascii.end());
}

// Compared with the whole app name, while the pane words below may stand anywhere in the title.
constexpr std::array<std::string_view, 3> settings_apps = {"system settings", "system preferences",
                                                           "com.apple.systempreferences"};
constexpr std::array<std::string_view, 4> pane_words = {"privacy", "security", "passwords",
                                                        "keychain"};

norvo_json::Result<std::vector<std::string>> read_list(json::value const& v) {
    if (v.is_null()) {
        return std::vector<std::string>{};
    }
    return norvo_json::Codec<std::vector<std::string>>::read(v);
}

}  // namespace

std::string_view Verdict::word() const {
    switch (kind) {
        case VerdictKind::allowed:
            return "allowed";
        case VerdictKind::ask:
            return "ask";
        case VerdictKind::denied:
            return "denied";
    }
    // Reached only by a value outside the enumeration, which gets the strictest word.
    return "denied";
}

// Greedy matching that remembers only the latest star. With "a*bc" and "abbc" the star first takes
// nothing, "b" matches, then "c" meets the second "b"; the star is widened to take one "b" and
// "bc" matches the rest. Earlier stars need no retry, since the latest one can absorb whatever
// they would have taken.
bool glob_match_lowered(std::u32string_view p, std::u32string_view t) {
    std::size_t i = 0, j = 0;
    std::optional<std::size_t> star;
    std::size_t star_j = 0;
    while (j < t.size()) {
        // A star is tried before equality: taking a pattern `*` as the literal of a text `*`
        // would lose the star, and "*" would then not match "*a".
        if (i < p.size() && p[i] == U'*') {
            star = i;
            star_j = j;
            ++i;
        } else if (i < p.size() && (p[i] == U'?' || p[i] == t[j])) {
            ++i;
            ++j;
        } else if (star) {
            // Mismatch after a star: let it take one more character and retry the pattern just
            // behind it.
            ++star_j;
            j = star_j;
            i = *star + 1;
        } else {
            return false;
        }
    }
    // The text is used up, so what remains of the pattern may only be stars, each matching
    // nothing.
    while (i < p.size() && p[i] == U'*') {
        ++i;
    }
    return i == p.size();
}

bool glob_match(std::string_view pattern, std::string_view text) {
    return glob_match_lowered(lowered(pattern), lowered(text));
}

bool is_terminal(std::string_view app) {
    auto const a = lowered(app);
    for (auto w : terminal_words) {
        // A substring is enough, so "iTerm2" counts through "iterm".
        if (contains(a, w)) {
            return true;
        }
    }
    return false;
}

Verdict AppsPolicy::verdict(std::string_view app, std::optional<std::string_view> title,
                            bool exec_allowed) const {
    // The order of the checks is the policy: refusals come before the allow list, so an allow
    // pattern of "*" lifts none of them, and an app on both lists is denied.
    auto const a = lowered(app);
    for (auto p : never_controlled) {
        if (glob_match_lowered(lowered(p), a)) {
            return {VerdictKind::denied, std::string(texts.never_controlled)};
        }
    }
    if (title) {
        bool settings = false;
        for (auto s : settings_apps) {
            settings = settings || equals(a, s);
        }
        // Titles matter for the settings apps only; a browser page titled "Security" is not
        // refused by this rule.
        if (settings) {
            auto const t = lowered(*title);
            for (auto w : pane_words) {
                if (contains(t, w)) {
                    return {VerdictKind::denied, "privacy and security panes are never controlled"};
                }
            }
        }
    }
    for (auto const& p : deny) {
        if (glob_match_lowered(lowered(p), a)) {
            return {VerdictKind::denied, "the app is on this machine's apps.deny list"};
        }
    }
    // The exec class lifts this refusal and nothing more: the terminal must still match the allow
    // list, or the verdict is ask.
    if (!exec_allowed && is_terminal(app)) {
        return {VerdictKind::denied,
                "a terminal gives a shell: controlling it needs the `exec` class too"};
    }
    for (auto const& p : allow) {
        if (glob_match_lowered(lowered(p), a)) {
            return {VerdictKind::allowed, ""};
        }
    }
    return {VerdictKind::ask, "the app is not on this machine's apps.allow list"};
}

norvo_json::Result<AppsPolicy> AppsPolicy::read(json::value const& v) {
    AppsPolicy policy;
    if (auto const* a = v.if_array()) {
        if (a->size() > 2) {
            return std::unexpected(
                norvo_json::invalid_length(a->size(), "struct AppsPolicy with 2 elements"));
        }
        // Position decides the meaning: index 0 is allow, index 1 is deny, and a missing element
        // leaves its list empty.
        for (std::size_t k = 0; k < a->size(); ++k) {
            auto list = read_list((*a)[k]);
            if (!list) {
                return std::unexpected(std::move(list).error().at_index(k));
            }
            (k == 0 ? policy.allow : policy.deny) = std::move(*list);
        }
        return policy;
    }
    if (!v.is_object()) {
        return std::unexpected(norvo_json::invalid_type(v, "struct AppsPolicy"));
    }
    auto const& o = v.as_object();
    // Looking up the two known keys, not walking the object, is what lets other keys pass
    // unnoticed.
    for (std::string_view key : {"allow", "deny"}) {
        auto it = o.find(key);
        if (it == o.end()) {
            continue;
        }
        auto list = read_list(it->value());
        if (!list) {
            return std::unexpected(std::move(list).error().in_key(key));
        }
        (key == "allow" ? policy.allow : policy.deny) = std::move(*list);
    }
    return policy;
}

norvo_json::Result<AppsPolicy> AppsPolicy::read_text(std::string_view text) {
    auto v = norvo_json::parse(text);
    if (!v) {
        return std::unexpected(std::move(v).error());
    }
    // read sees only the parsed value, so its error is handed to locate together with the source
    // text before it is returned.
    auto r = read(*v);
    if (!r) {
        auto e = std::move(r).error();
        norvo_json::locate(text, e);
        return std::unexpected(std::move(e));
    }
    return r;
}

}  // namespace norvo_computer
