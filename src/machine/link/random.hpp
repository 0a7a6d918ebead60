#pragma once

#include <memory>
#include <random>

namespace norvo_machine::link {

/// Randomness for back-off jitter and for the order in which racing waits are polled,
/// injected so that tests can pin it.
class Random {
public:
    virtual ~Random() = default;

    /// A uniform number in [0, 1).
    virtual double uniform() = 0;
};

/// A generator seeded once from the system's random device.
class SystemRandom final : public Random {
public:
    SystemRandom() : engine_(std::random_device{}()) {}

    double uniform() override { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }

private:
    std::mt19937_64 engine_;
};

}  // namespace norvo_machine::link
