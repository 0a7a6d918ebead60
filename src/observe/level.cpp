/*
 * Converts between levels and their names. level_name gives the upper-case form printed in log
 * lines, while parse_level_filter looks a text up in a table whose positions match LevelFilter,
 * which has off besides the five levels.
 */
#include "observe/level.hpp"

#include <array>
#include <cctype>

namespace norvo_observe {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only `a` is lowered, so `b` must be lower case already. tolower is undefined for
        // negative values other than EOF, hence the cast.
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warn:
            return "WARN";
        case Level::error:
            return "ERROR";
    }
    return "ERROR";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
    // The order must follow LevelFilter, because the index is cast straight to it: "WARN" matches
    // at index 3, which is LevelFilter::warn.
    static constexpr std::array<std::string_view, 6> names = {"trace", "debug", "info",
                                                              "warn",  "error", "off"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equals_ignoring_case(text, names[i])) {
            return static_cast<LevelFilter>(i);
        }
    }
    return std::nullopt;
}

}  // namespace norvo_observe
