#pragma once

#include <string_view>

namespace norvo_buildinfo {

/// What the build recorded about itself; the same in every program of one build.
struct BuildValues {
    std::string_view version;  // major.minor.patch
    std::string_view commit;   // 12 lowercase hexadecimal digits, or no_commit
    bool dirty = false;        // the tree had changes not in `commit` (a developer's build)
    std::string_view date;     // YYYY-MM-DD (UTC) of the commit, or of the build without one
    std::string_view profile;  // "release" or "debug"
};

/// This build's values. Constant-initialised, so usable at any time, also during start-up.
extern BuildValues const BUILD;

/// The commit of a build made outside version control (a source tarball), which has no usable
/// commit; short_commit refuses it.
inline constexpr std::string_view no_commit = "unknown";

/// Stands directly behind the commit in the version line of a dirty build.
inline constexpr std::string_view dirty_marker = "-modified";

/// The build kind word that the programs report about themselves: "release" for the release
/// profile, "dev" for every other.
constexpr std::string_view kind_word(BuildValues const& values) {
    return values.profile == "release" ? "release" : "dev";
}

}  // namespace norvo_buildinfo
