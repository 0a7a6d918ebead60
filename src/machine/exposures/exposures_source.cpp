/*
 * Adapts the folder-based functions to the interface the Toolbox uses, holding no state of its own
 * and reducing a write error to its message.
 */
#include "machine/exposures/exposures_source.hpp"

#include "machine/exposures/announced.hpp"
#include "machine/exposures/status_file.hpp"

namespace norvo_machine::exposures {

std::vector<norvo_wire::Exposure> FileExposures::announced(
    std::filesystem::path const& folder) const {
    // The qualifier matters: a plain `announced` would find this member and call itself.
    return exposures::announced(folder);
}

std::expected<void, std::string> FileExposures::write_taken(
    std::filesystem::path const& folder, std::vector<std::string> const& names) const {
    auto written = exposures::write_taken(folder, names);
    if (!written) {
        return std::unexpected(written.error().message());
    }
    return {};
}

}  // namespace norvo_machine::exposures
