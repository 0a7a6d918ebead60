/*
 * Gives tests a steady and a wall time that stand still until sleep, advance or set_wall changes
 * them; sleep returns at once and notes the length asked for. One mutex covers both times and the
 * list of sleeps, so threads can share the clock.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "computer/clock.hpp"

namespace norvo_computer::testing {

/// A clock that moves only when told or when slept on; both clocks move together.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point wall = {}) : wall_(wall) {}

    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }

    std::chrono::system_clock::time_point wall() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }

    void sleep(std::chrono::steady_clock::duration d) const override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        steady_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        steady_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    // Moves the wall time alone, backwards too if asked, as a change of the system clock would;
    // now keeps its value.
    void set_wall(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }

    std::vector<std::chrono::steady_clock::duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    // The readers and sleep are const, so the mutex and the state that sleep changes have to be
    // mutable.
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    mutable std::chrono::system_clock::time_point wall_;
    mutable std::vector<std::chrono::steady_clock::duration> sleeps_;
};

}  // namespace norvo_computer::testing
