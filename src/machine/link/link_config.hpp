#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/tls/certificate_der.hpp"

namespace norvo_machine::link {

/// The settings every link of one run works under; read-only once the reconnect loop starts.
/// The defaults are the service's starting point, which it completes before the first dial.
struct LinkConfig {
    /// Extra trust roots for wss:// servers, after the system's.
    std::vector<tls::CertificateDer> roots{};
    /// Sent in hello while `metrics` is on.
    std::optional<std::string> install_code{};
    /// The read loop's ping period.
    std::chrono::nanoseconds ping_every = std::chrono::seconds{15};
    /// How long the dial and hello wait for welcome before the attempt ends as silent.
    std::chrono::nanoseconds welcome_timeout = std::chrono::seconds{10};
    /// The reconnect back-off's first and largest un-jittered delays.
    std::chrono::nanoseconds backoff_min = std::chrono::seconds{1};
    std::chrono::nanoseconds backoff_max = std::chrono::seconds{60};
    /// A link that stayed up this long starts the back-off over when it ends.
    std::chrono::nanoseconds stable_after = std::chrono::seconds{30};
    /// Missed ping periods before the read loop counts the server as silent.
    std::uint32_t missed_pings = 2;
    bool metrics = true;

    /// How long the read loop waits before the link counts as silent (30 s by default).
    std::chrono::nanoseconds silent_after() const { return ping_every * missed_pings; }
};

}  // namespace norvo_machine::link
