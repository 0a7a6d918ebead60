#pragma once

#include <fmt/format.h>
#include <string>
#include <string_view>

#include "buildinfo/build_values.hpp"

namespace norvo_buildinfo {

namespace detail {

/// Reaches the version line, which is formatted on first use.
struct VersionLine {
    std::string_view view() const;

    operator std::string_view() const { return view(); }
};

/// "{version} {commit}{dirty marker} {date} ({profile})"
std::string format_version(BuildValues const& values);

}  // namespace detail

/// The build's one-line description, e.g. "0.1.25 0123456789ab 2026-12-01 (release)".
/// Formatted once, safely when several threads ask at once; read-only afterwards.
inline constexpr detail::VersionLine VERSION{};

}  // namespace norvo_buildinfo

template <>
struct fmt::formatter<norvo_buildinfo::detail::VersionLine> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(norvo_buildinfo::detail::VersionLine const& line, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(line.view(), ctx);
    }
};
