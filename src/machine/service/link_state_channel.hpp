#pragma once

#include "machine/control/broadcast.hpp"
#include "machine/link/link_state.hpp"

namespace norvo_machine::service {

/// The single-value channel of the link's state: the reconnect loop and the session write it,
/// the link-state publisher and the self-update loop watch it. Readers see only the newest
/// value.
using LinkStateChannel = control::Watch<link::LinkState>;
using LinkStateReceiver = LinkStateChannel::Receiver;

}  // namespace norvo_machine::service
