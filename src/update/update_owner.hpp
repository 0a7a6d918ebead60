#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/journal.hpp"

namespace norvo_update {

/// The native owner (a service manager job) of the program an update replaces. Failures are
/// texts that the transaction wraps.
class UpdateOwner {
public:
    using Outcome = std::expected<void, std::string>;

    virtual ~UpdateOwner() = default;

    /// Stops the job so that its program file can be replaced.
    virtual Outcome quiesce(InstallationIdentity const& identity) = 0;
    /// Starts the previous program again: `restart`, then `wait_ready` when a version is given.
    virtual Outcome recover(InstallationIdentity const& identity,
                            std::optional<std::string> const& expected_version) = 0;
    /// Starts or restarts the job with the program now at the live path.
    virtual Outcome restart(InstallationIdentity const& identity) = 0;
    /// Waits until the job runs the expected program and version.
    virtual Outcome wait_ready(InstallationIdentity const& identity,
                               std::string_view expected_version) = 0;
};

}  // namespace norvo_update
