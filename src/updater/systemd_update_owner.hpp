#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lifecycle/service_kinds.hpp"
#include "lifecycle/systemd_unit.hpp"
#include "lifecycle/tool_runner.hpp"
#include "update/update_owner.hpp"

namespace norvo_updater {

/// The systemd owner of the program an update replaces, the unit that runs it. It stops or
/// restarts the unit only when its main process runs the expected program, and calls it ready
/// only when the unit is active with that program (by /proc/{MainPID}/exe).
class SystemdUpdateOwner final : public norvo_update::UpdateOwner {
public:
    using Scope = norvo_lifecycle::platform::ServiceScope;

    /// Fails on a unit name systemctl would refuse or a program path that is not absolute.
    static std::expected<SystemdUpdateOwner, std::string> make(norvo_lifecycle::Tools tools,
                                                               Scope scope, std::string unit,
                                                               std::filesystem::path program);

    /// Runs the expected program with "--version" during `wait_ready` (off after `make`).
    void set_version_check(bool on) { version_check_ = on; }

    Outcome validate_identity(norvo_update::InstallationIdentity const& identity) const;

    Outcome quiesce(norvo_update::InstallationIdentity const& identity) override;
    Outcome recover(norvo_update::InstallationIdentity const& identity,
                    std::optional<std::string> const& expected_version) override;
    Outcome restart(norvo_update::InstallationIdentity const& identity) override;
    Outcome wait_ready(norvo_update::InstallationIdentity const& identity,
                       std::string_view expected_version) override;

    static constexpr int attempts = 20;
    static constexpr auto poll_interval = std::chrono::milliseconds{100};
    static constexpr auto version_timeout = std::chrono::seconds{5};

private:
    struct Seen {
        bool running = false;
        std::optional<std::uint32_t> pid{};
        std::optional<std::filesystem::path> program{};
        std::string active_state{};
    };

    SystemdUpdateOwner(norvo_lifecycle::Tools tools, Scope scope, std::string unit,
                       std::filesystem::path program)
        : tools_(std::move(tools))
        , scope_(scope)
        , unit_(std::move(unit))
        , program_(std::move(program)) {}

    std::expected<Seen, std::string> inspect() const;
    std::expected<Seen, std::string> inspect_once() const;
    Outcome run(norvo_lifecycle::systemd::SystemdOperation operation) const;
    bool proven(Seen const& seen) const;
    std::string not_owned() const;
    Outcome check_version(std::string_view expected) const;

    norvo_lifecycle::Tools tools_;
    Scope scope_;
    std::string unit_;
    std::filesystem::path program_;
    bool version_check_ = false;
};

}  // namespace norvo_updater
