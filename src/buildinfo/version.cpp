/*
 * Joins the build's values into one line and keeps it in a function-local static, so views of it
 * last until static destruction.
 */
#include "buildinfo/version.hpp"

namespace norvo_buildinfo::detail {

std::string format_version(BuildValues const& values) {
    return fmt::format("{} {}{} {} ({})", values.version, values.commit,
                       values.dirty ? dirty_marker : std::string_view{}, values.date,
                       values.profile);
}

std::string_view VersionLine::view() const {
    static std::string const line = format_version(BUILD);
    return line;
}

}  // namespace norvo_buildinfo::detail
