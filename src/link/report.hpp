#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "link/clock.hpp"

namespace norvo_link {

/// The probe's fence: a report made under it is stale once the probe invalidated it.
class Fence {
public:
    Fence() = default;

    explicit Fence(std::shared_ptr<std::atomic<bool>> valid) : valid_(std::move(valid)) {}

    bool valid() const { return valid_ && valid_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> valid_{};
};

/// A resource answer waiting for the writer.
struct Report {
    std::string message;  // the carrier text
    std::chrono::steady_clock::time_point deadline{};
    Fence fence{};

    /// The message while the deadline has not passed and the fence holds; none when stale.
    std::optional<std::string> into_current(Clock const& clock) && {
        if (clock.now() > deadline || !fence.valid()) {
            return std::nullopt;
        }
        return std::move(message);
    }
};

}  // namespace norvo_link
