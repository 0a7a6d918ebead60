/*
 * Supplies the process-wide clock as one shared object that forwards to the standard steady and
 * system clocks and to thread sleep, and turns wall time into unsigned epoch milliseconds.
 */
#include "computer/clock.hpp"

#include <limits>
#include <thread>

namespace norvo_computer {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }

    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::now();
    }

    void sleep(std::chrono::steady_clock::duration d) const override {
        std::this_thread::sleep_for(d);
    }
};

}  // namespace

Clock const& system_clock() {
    // Built on first use; C++ makes that initialization happen once even when threads race.
    static SystemClock const clock;
    return clock;
}

std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    if (ms <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(ms);  // a signed count never exceeds the unsigned range
}

}  // namespace norvo_computer
