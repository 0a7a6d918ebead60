/*
 * Turns directive text into a list and decides from it which events pass. The strict and the
 * lenient parse share one splitter and one directive parser and differ only in what their callback
 * does with a bad piece. The list keeps the order of the text, which enabled relies on to break
 * ties.
 */
#include "observe/filter.hpp"

#include <algorithm>
#include <cctype>

namespace norvo_observe {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Targets are module paths: letters, digits and "_", ":", ".", "-". Anything else (spaces,
// brackets of span matches, bytes outside ASCII) makes the directive invalid.
bool valid_target(std::string_view t) {
    if (t.empty()) {
        return false;
    }
    return std::all_of(t.begin(), t.end(), [](char c) {
        // isalnum is undefined for negative values other than EOF, which a plain char can hold for
        // bytes outside ASCII.
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || c == ':' || c == '.' || c == '-';
    });
}

std::optional<Filter::Directive> parse_directive(std::string_view piece) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        auto level = parse_level_filter(piece);
        if (!level) {
            return std::nullopt;
        }
        return Filter::Directive{{}, *level};
    }
    auto target = trim(piece.substr(0, eq));
    auto level = parse_level_filter(trim(piece.substr(eq + 1)));
    if (!valid_target(target) || !level) {
        return std::nullopt;
    }
    return Filter::Directive{std::string(target), *level};
}

// Calls `f` with every piece of `text` between commas that is not blank.
template <class F>
bool for_each_piece(std::string_view text, F&& f) {
    while (true) {
        auto comma = text.find(',');
        // Without a comma, substr takes all that is left, so the last piece needs no case of its
        // own. "info,,a=debug" gives "info" and "a=debug".
        auto piece = trim(text.substr(0, comma));
        if (!piece.empty() && !f(piece)) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) {
        return false;
    }
    auto rest = target.substr(directive_target.size());
    // The rest must be empty or start a new path segment: "a::b" covers "a::b::c" but not "a::bc",
    // whose rest is "c".
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

std::optional<Filter> Filter::parse(std::string_view text) {
    std::vector<Directive> directives;
    bool ok = for_each_piece(text, [&](std::string_view piece) {
        auto d = parse_directive(piece);
        if (!d) {
            return false;
        }
        directives.push_back(std::move(*d));
        return true;
    });
    // An empty list counts as a failure here, so that choose falls back to the defaults for a
    // blank value.
    if (!ok || directives.empty()) {
        return std::nullopt;
    }
    return Filter(std::move(directives));
}

Filter Filter::parse_lenient(std::string_view text) {
    std::vector<Directive> directives;
    for_each_piece(text, [&](std::string_view piece) {
        if (auto d = parse_directive(piece)) {
            directives.push_back(std::move(*d));
        }
        return true;
    });
    return Filter(std::move(directives));
}

Filter Filter::choose(std::optional<std::string> const& from_environment,
                      std::string_view defaults) {
    if (from_environment) {
        // One bad piece rejects the whole environment value; its good pieces are not merged with
        // the defaults.
        if (auto f = parse(*from_environment)) {
            return std::move(*f);
        }
    }
    return parse_lenient(defaults);
}

bool Filter::enabled(Level level, std::string_view target) const {
    LevelFilter in_force = LevelFilter::off;
    std::size_t best = 0;
    bool found = false;
    for (auto const& d : directives_) {
        if (d.target.empty()) {
            // A bare level counts only while no target has matched, so its position does not
            // matter: for "a::b", both "info,a=debug" and "a=debug,info" give debug.
            if (!found) {
                in_force = d.level;
            }
            continue;
        }
        // Two covering targets of equal length are the same text, since both are prefixes of
        // `target`; `>=` therefore lets the later duplicate win.
        if (covers(d.target, target) && (!found || d.target.size() >= best)) {
            in_force = d.level;
            best = d.target.size();
            found = true;
        }
    }
    return admits(in_force, level);
}

LevelFilter Filter::most_verbose() const {
    LevelFilter most = LevelFilter::off;
    for (auto const& d : directives_) {
        // More verbose levels compare lower, with off as the start. Overridden directives count
        // too, so this is an upper bound: "debug,info" gives debug here, while enabled goes by
        // info.
        most = std::min(most, d.level);
    }
    return most;
}

}  // namespace norvo_observe
