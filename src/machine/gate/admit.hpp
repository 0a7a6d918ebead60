#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "link/link_error.hpp"
#include "link/outbox.hpp"
#include "machine/exposures/own_ports.hpp"
#include "machine/gate/local_request.hpp"
#include "wire/envelope.hpp"
#include "wire/exposure.hpp"
#include "wire/gate_open.hpp"
#include "wire/gate_refusal.hpp"

/// Admission of the server's gate requests: whether one may go to a local port, and as what.
namespace norvo_machine::gate {

using norvo_wire::gate::GateRefusal;

/// Checks one gate_open against the announced exposures and the own-port set; pure. The first
/// rule that fails decides: paused; a request that fails its check (bad_request); no exposure
/// of that exact name (not_allowed); its port one of the machine's own (own_port); a method,
/// target, header or upgrade text the local head cannot carry (bad_request). The admitted head
/// carries the request's headers in order without any content-length: a `length` body sets
/// the one content-length, and a request without a host gets "127.0.0.1:{port}". An upgrade
/// sets `upgrade` to its text and `connection` to "upgrade".
std::expected<LocalRequest, GateRefusal> admit(norvo_wire::gate::GateOpen const& request,
                                               std::vector<norvo_wire::Exposure> const& exposures,
                                               exposures::PortSet const& own, bool paused);

/// Refuses the stream offered by `open` (a stream_open message), first queueing gate_refused
/// with `code` when one is given; a full or closed control queue drops the refusal (debug log
/// "gate refusal not queued") and the stream is still refused. Gives the outbox's error.
std::expected<void, norvo_link::LinkError> refuse(norvo_link::Outbox& outbox,
                                                  norvo_link::Envelope const& open,
                                                  std::optional<GateRefusal> code);

}  // namespace norvo_machine::gate
