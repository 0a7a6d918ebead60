/*
 * Connects the link session's gate interface to the gate's own functions. A request passes through
 * in two steps: admit checks a gate_open and wraps the outcome in an Admitted, which the session
 * holds as an opaque GateAdmittedPtr, and forward later unwraps it, builds the job and runs it on
 * timer_. refuse passes its arguments on unchanged and turns a link error into the session's own
 * type.
 */
#include "machine/gate/service_gate.hpp"

#include "base/assert.hpp"
#include "machine/exposures/own_ports.hpp"
#include "machine/gate/admit.hpp"
#include "machine/gate/forward.hpp"

namespace norvo_machine::gate {

namespace {

struct Admitted final : link::GateAdmitted {
    LocalRequest request;
    norvo_wire::gate::GateBody body;

    Admitted(LocalRequest request, norvo_wire::gate::GateBody body)
        : request(std::move(request)), body(body) {}
};

}  // namespace

ServiceGate::ServiceGate(link::LinkClock const& clock) : timer_(clock) {}

std::vector<std::uint16_t> ServiceGate::own_ports() const {
    auto own = exposures::own_ports();
    return {own.begin(), own.end()};
}

std::expected<link::GateAdmittedPtr, norvo_wire::gate::GateRefusal> ServiceGate::admit(
    norvo_wire::gate::GateOpen const& open, std::vector<norvo_wire::Exposure> const& exposures,
    std::vector<std::uint16_t> const& own_ports, bool paused) {
    auto request = gate::admit(open, exposures, {own_ports.begin(), own_ports.end()}, paused);
    if (!request) {
        return std::unexpected(request.error());
    }
    // The body kind travels beside the request, since LocalRequest has no field for it.
    return std::make_unique<Admitted>(std::move(*request), open.body);
}

std::expected<void, link::LinkError> ServiceGate::refuse(
    norvo_link::Outbox& outbox, norvo_wire::Envelope const& stream_open,
    std::optional<norvo_wire::gate::GateRefusal> code) {
    auto done = gate::refuse(outbox, stream_open, code);
    if (!done) {
        return std::unexpected(link::LinkError::from_link(done.error()));
    }
    return {};
}

boost::asio::awaitable<void> ServiceGate::forward(link::GateAdmittedPtr admitted,
                                                  norvo_link::Outbox outbox,
                                                  norvo_link::CancelToken link, std::uint64_t epoch,
                                                  norvo_link::stream::Pending stream) {
    // Only what admit made fits here: another kind of GateAdmitted, or a null pointer, trips the
    // assert. The request is moved out, so one Admitted serves one forward.
    auto* ours = dynamic_cast<Admitted*>(admitted.get());
    NORVO_ASSERT(ours != nullptr);
    Forward job{.request = std::move(ours->request),
                .body = ours->body,
                .pending = std::move(stream),
                .outbox = std::move(outbox),
                .link = std::move(link),
                .epoch = epoch};
    // The task works on timer_ by reference, so this gate must outlive the awaited forward.
    auto op = gate::forward(std::move(job), timer_);
    co_await std::move(op);
}

}  // namespace norvo_machine::gate
