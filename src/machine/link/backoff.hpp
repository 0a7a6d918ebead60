#pragma once

#include <chrono>
#include <optional>

#include "machine/link/random.hpp"

namespace norvo_machine::link {

/// The reconnect loop's delays: exponential with factor 2 from `min`, capped at `max`, each
/// returned with jitter (the delay plus the delay times a uniform number in [0, 1)), so that
/// with 1 s and 60 s the waits fall in [1, 2), [2, 4), ... and finally [60, 120) seconds. The
/// jitter never feeds into the next delay.
class Backoff {
public:
    using Duration = std::chrono::nanoseconds;

    Backoff(Duration min, Duration max, Random& random) : min_(min), max_(max), random_(random) {}

    /// The next delay to wait.
    Duration next();

    /// Starts over from the minimum.
    void reset() { previous_.reset(); }

    /// Starts over when the link that just ended had stayed up at least `stable_after`
    /// (`up_for` is none when it never came up).
    void link_ended(std::optional<Duration> up_for, Duration stable_after);

private:
    Duration min_;
    Duration max_;
    Random& random_;
    std::optional<Duration> previous_{};
};

}  // namespace norvo_machine::link
