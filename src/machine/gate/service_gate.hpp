#pragma once

#include "machine/gate/timer.hpp"
#include "machine/link/link_services.hpp"

namespace norvo_machine::gate {

/// The HTTP gate as the link session reaches it: admission against the announced exposures and
/// this process's own ports, refusals, and the forwarding task, timed on the link's clock.
class ServiceGate final : public link::LinkGate {
public:
    explicit ServiceGate(link::LinkClock const& clock);

    std::vector<std::uint16_t> own_ports() const override;

    std::expected<link::GateAdmittedPtr, norvo_wire::gate::GateRefusal> admit(
        norvo_wire::gate::GateOpen const& open, std::vector<norvo_wire::Exposure> const& exposures,
        std::vector<std::uint16_t> const& own_ports, bool paused) override;

    std::expected<void, link::LinkError> refuse(
        norvo_link::Outbox& outbox, norvo_wire::Envelope const& stream_open,
        std::optional<norvo_wire::gate::GateRefusal> code) override;

    boost::asio::awaitable<void> forward(link::GateAdmittedPtr admitted, norvo_link::Outbox outbox,
                                         norvo_link::CancelToken link, std::uint64_t epoch,
                                         norvo_link::stream::Pending stream) override;

private:
    // The link's clock as the forwarding task waits on it.
    class LinkTimer final : public Timer {
    public:
        explicit LinkTimer(link::LinkClock const& clock)
            : clock_(clock)
            , steady_(dynamic_cast<link::SystemLinkClock const*>(&clock) != nullptr
                          ? &steady_timer()
                          : nullptr) {}

        time_point now() const override { return clock_.now(); }

        // On the system's clock the gate's own timer, whose sleep ends without an exception
        // when a race cancels it, as most of the forward's races do.
        boost::asio::awaitable<void> sleep_until(time_point at) const override {
            return steady_ != nullptr ? steady_->sleep_until(at) : clock_.sleep_until(at);
        }

        boost::asio::awaitable<void> wake_or_sleep(norvo_link::Wake& wake,
                                                   time_point at) const override {
            return clock_.wake_or_sleep(wake, at);
        }

    private:
        link::LinkClock const& clock_;
        Timer const* steady_;
    };

    LinkTimer timer_;
};

}  // namespace norvo_machine::gate
