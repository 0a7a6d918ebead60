#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/usage/source.hpp"

namespace norvo_machine::usage {

/// A variable's value, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

/// One usage source of a catalogue preset, as the usage service sees it.
struct CatalogSource {
    std::string preset{};  // the preset's id ("codex")
    std::string name{};    // the source's name in the catalogue ("archived")
    std::string format{};  // the format name ("codex.rollout")
    LogKind kind = LogKind::json_lines;
    /// The candidate folders on this machine, the set override first, without duplicates.
    std::function<std::vector<std::filesystem::path>(std::filesystem::path const& home,
                                                     Lookup const& lookup)>
        resolve{};
    /// The overrides that name a file rather than a folder: variable and sub-path.
    std::vector<std::pair<std::string, std::string>> file_overrides{};
    Includes includes{};
};

/// What the login shell reported.
struct ShellProbe {
    std::optional<std::string> search_path{};
    std::map<std::string, std::string> variables{};
};

/// One agent program found installed.
struct InstalledAgent {
    std::string agent{};
    std::filesystem::path program{};
    std::optional<std::string> version{};
};

/// The coding-agent catalogue and discovery, behind one face so that tests bring their own.
/// `probe` and `look` block; the service calls them on the blocking pool.
class AgentCatalog {
public:
    virtual ~AgentCatalog() = default;

    /// Every usage source of every preset, in catalogue order.
    virtual std::vector<CatalogSource> sources() const = 0;
    /// The login shell's search path and variables, or nothing when the shell failed.
    virtual std::optional<ShellProbe> probe() const = 0;
    /// The agents installed on this machine, looked up on `search_path` and the usual folders.
    virtual std::vector<InstalledAgent> look(
        std::optional<std::string> const& search_path) const = 0;
};

using AgentCatalogPtr = std::shared_ptr<AgentCatalog const>;

}  // namespace norvo_machine::usage
