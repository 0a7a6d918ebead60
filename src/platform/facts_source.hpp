#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/os.hpp"

namespace norvo_platform {

/// What the platform facts are made from: this process and the system it runs on. The live
/// source asks them; tests pass their own to play root, a missing home folder or another
/// operating system.
class FactsSource {
public:
    virtual ~FactsSource() = default;

    virtual uid_t effective_uid() const = 0;
    virtual uid_t real_uid() const = 0;
    /// The variable's bytes when it is set (possibly empty), else nullopt.
    virtual std::optional<std::string> env(std::string_view name) const = 0;
    /// The home folder the user database records for `uid`, when it names one.
    virtual std::optional<std::filesystem::path> user_home(uid_t uid) const = 0;
    /// The running executable's path as the system reports it, when it can tell.
    virtual std::optional<std::filesystem::path> executable() const = 0;
    /// `path` without symbolic links or relative parts, when it can be resolved.
    virtual std::optional<std::filesystem::path> real_path(
        std::filesystem::path const& path) const = 0;
    /// The computer's node name, as raw bytes.
    virtual std::string node_name() const = 0;
    /// The processor architecture the program was built for, e.g. "x86_64".
    virtual std::string arch() const = 0;
    virtual Os os() const = 0;
};

/// The source that asks this process and the system. Shared and stateless.
FactsSource const& live_facts_source();

}  // namespace norvo_platform
