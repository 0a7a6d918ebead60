#include "machine/link/backoff.hpp"

#include <algorithm>

namespace norvo_machine::link {

Backoff::Duration Backoff::next() {
    Duration base = min_;
    if (previous_) {
        base = *previous_;
        if (base < max_) {
            base = std::min(base * 2, max_);
        }
    }
    previous_ = base;
    double u = std::clamp(random_.uniform(), 0.0, 0.999'999'999);
    auto jitter = Duration{static_cast<Duration::rep>(static_cast<double>(base.count()) * u)};
    return base + jitter;
}

void Backoff::link_ended(std::optional<Duration> up_for, Duration stable_after) {
    if (up_for && *up_for >= stable_after) {
        reset();
    }
}

}  // namespace norvo_machine::link
