#pragma once

#include "machine/toolbox/services.hpp"

namespace norvo_machine::exposures {

/// The Toolbox's exposures, read from and recorded in the machine folder's exposures files.
class FileExposures final : public tools::ExposuresSource {
public:
    std::vector<norvo_wire::Exposure> announced(std::filesystem::path const& folder) const override;

    std::expected<void, std::string> write_taken(
        std::filesystem::path const& folder, std::vector<std::string> const& names) const override;
};

}  // namespace norvo_machine::exposures
