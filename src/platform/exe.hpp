#pragma once

#include <filesystem>
#include <optional>

namespace norvo_platform {

/// The running executable.
struct Exe {
    std::filesystem::path path;                   // as the system reports it
    std::filesystem::path resolved;               // link-free; a copy of `path` when that failed
    std::optional<std::filesystem::path> bundle;  // the app bundle around it, if any

    /// Builds the record from the reported path and its resolved form (nullopt when resolution
    /// failed), and finds the bundle from the resolved path.
    static Exe from(std::filesystem::path path, std::optional<std::filesystem::path> resolved);

    bool operator==(Exe const&) const = default;
};

/// The nearest of `path` itself and its ancestors whose last component has the extension "app"
/// exactly: the text after the last dot, where that dot is not the component's first character,
/// is "app" with case mattering. So `/Applications/norvo.app/Contents/MacOS/norvo` gives
/// `/Applications/norvo.app`, while `Tool.APP` and `.app` are no bundles.
std::optional<std::filesystem::path> find_bundle(std::filesystem::path const& path);

}  // namespace norvo_platform
