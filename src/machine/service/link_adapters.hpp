#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "machine/control/control.hpp"
#include "machine/link/link_services.hpp"
#include "machine/service/service_body.hpp"
#include "machine/tasks/tasks.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "seal/replay_guard.hpp"

/// The service's neighbours as the link session reaches them.
namespace norvo_machine::service {

/// The Toolbox as a link session uses it: calls run through the dispatcher's call wrapper with
/// the task table, the ceiling's changes come from its ceiling cell, and one replay guard
/// lives as long as the service.
class LinkToolboxAdapter final : public link::SessionToolbox {
public:
    /// `seams` gives the announced exposures and records the taken names; empty members stand
    /// for no exposures.
    LinkToolboxAdapter(Toolbox toolbox, tasks::Tasks tasks, Seams const& seams = {})
        : toolbox_(std::move(toolbox))
        , tasks_(std::move(tasks))
        , exposures_(seams.announced_exposures)
        , record_taken_(seams.record_exposures_taken) {}

    std::vector<norvo_wire::ToolInfo> announce() const override;
    std::vector<std::string> unpaired_risks() const override;
    std::vector<norvo_wire::Exposure> exposures() const override;
    void record_exposures_taken(std::vector<std::string> names) override;

    boost::asio::awaitable<link::ToolAnswer> call(link::ToolCall call) override;
    std::optional<norvo_tools::ToolError> gate(
        std::string_view tool, std::span<std::string const> grants, bool paired,
        std::optional<norvo_wire::CapabilityRef> const& capability) const override;
    bool is_paired(norvo_seal::Key const& sender) const override;

    norvo_seal::ReplayGuard& replay_guard() const override { return guard_; }

    bool is_paused() const override { return toolbox_.is_paused(); }

    std::uint64_t ceiling_version() const override;
    void on_ceiling_change(std::weak_ptr<void const> owner, std::function<void()> wake) override;
    bool resource_reporting_allowed() const override;

    int free_call_permits() const override { return toolbox_.free_call_permits(); }

    std::shared_ptr<void> try_snapshot_permit() const override;
    std::optional<link::Instant> last_snapshot() const override;
    void set_last_snapshot(link::Instant at) const override;
    /// CPU, memory and the control group's figures, then the storage on the blocking pool,
    /// each kept only when plausible; none when the token fired, the machine is paused, the
    /// ceiling does not let reports out (checked before and after) or nothing valid is left.
    boost::asio::awaitable<std::optional<norvo_wire::Summary>> resource_sample(
        norvo_link::CancelToken cancel, bool work_storage,
        std::shared_ptr<void> permit) const override;

private:
    Toolbox toolbox_;
    tasks::Tasks tasks_;
    AnnouncedExposures exposures_;
    RecordExposuresTaken record_taken_;
    mutable norvo_seal::ReplayGuard guard_;
};

/// The control service as a link session uses it.
class LinkControlAdapter final : public link::LinkControl {
public:
    explicit LinkControlAdapter(control::ControlPtr control) : control_(std::move(control)) {}

    link::FlagWatchPtr watch_paused() override;

    bool is_paused() const override { return control_->is_paused(); }

    std::filesystem::path pause_file() const override { return control_->pause_file(); }

    void pause_changed(bool paused) override { control_->pause_changed(paused); }

    boost::asio::awaitable<void> publish() override;

    void read_control_state() override { (void)control_->control_state(); }

private:
    control::ControlPtr control_;
};

/// The sessions of the real link: each runs `link::session` with the body's identity, machine
/// facts, settings, task table, control service, session index, usage ledger and link state,
/// the gate and exposures of `seams`, on the system's clocks, its call tasks at the link's
/// home. Keys and buttons are released by the reconnect loop, not here.
SessionFactory link_sessions(Toolbox toolbox, Seams seams, link::Random& random);

}  // namespace norvo_machine::service
