/*
 * Shortens a commit id only when it is twelve ASCII hexadecimal digits, so the placeholder
 * "unknown", seven characters long, already fails on its length.
 */
#include "buildinfo/short_commit.hpp"

#include <algorithm>

namespace norvo_buildinfo {

namespace {

constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string_view> short_commit(std::string_view commit) {
    if (commit.size() != 12 || !std::all_of(commit.begin(), commit.end(), is_hex_digit)) {
        return std::nullopt;
    }
    return commit.substr(0, 7);
}

}  // namespace norvo_buildinfo
