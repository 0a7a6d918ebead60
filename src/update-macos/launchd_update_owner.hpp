#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "lifecycle/launchd_job.hpp"
#include "lifecycle/launchd_reconcile.hpp"
#include "update/update_owner.hpp"

namespace norvo_update_macos {

using norvo_lifecycle::launchd::LaunchdInspector;
using norvo_lifecycle::launchd::LaunchdJobEvidence;
using norvo_lifecycle::launchd::LaunchdOperation;
using norvo_lifecycle::launchd::LaunchdScope;
using norvo_lifecycle::launchd::LaunchdTransport;
using norvo_lifecycle::launchd::Text;

/// The launchd owner of the program an update replaces. Before every action it proves that
/// the job runs the expected program; it never stops or restarts a job that it cannot prove.
class LaunchdUpdateOwner final : public norvo_update::UpdateOwner {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    /// Fails when the property list path is not UTF-8 or not absolute, the bootstrap vector
    /// cannot be built (an invalid label), or the program path is not absolute.
    static std::expected<LaunchdUpdateOwner, std::string> make(
        LaunchdTransport& transport, LaunchdInspector& inspector, LaunchdScope scope,
        std::string label, std::filesystem::path plist_path, std::filesystem::path program);

    /// Runs the expected program with "--version" during `wait_ready` (off after `make`).
    void set_version_check(bool on) { version_check_ = on; }

    /// Replaces the sleep between polls; tests pass one that returns at once.
    void set_sleep_for_test(Sleep sleep) { sleep_ = std::move(sleep); }

    Text validate_identity(norvo_update::InstallationIdentity const& identity) const;
    Text execute(LaunchdOperation operation);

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
    LaunchdUpdateOwner(LaunchdTransport& transport, LaunchdInspector& inspector, LaunchdScope scope,
                       std::string label, std::filesystem::path plist,
                       std::filesystem::path program)
        : transport_(&transport)
        , inspector_(&inspector)
        , scope_(scope)
        , label_(std::move(label))
        , plist_(std::move(plist))
        , program_(std::move(program)) {}

    bool proven(LaunchdJobEvidence const& evidence) const;
    std::string not_owned() const;
    Text wait_for(std::string_view phase);
    Text check_version(std::string_view expected) const;

    LaunchdTransport* transport_;
    LaunchdInspector* inspector_;
    LaunchdScope scope_;
    std::string label_;
    std::filesystem::path plist_;
    std::filesystem::path program_;
    bool version_check_ = false;
    Sleep sleep_;
};

}  // namespace norvo_update_macos
