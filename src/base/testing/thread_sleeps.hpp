#pragma once

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>

/// What tests of waits read of a thread of this process from /proc.
namespace norvo_base::testing {

/// Whether a thread sleeps now, and how often it went to sleep so far.
struct ThreadSleeps {
    bool asleep = false;
    long times = -1;
};

/// The sleeps of thread `tid` of this process.
inline ThreadSleeps sleeps_of(pid_t tid) {
    ThreadSleeps s;
    std::ifstream status(fmt::format("/proc/self/task/{}/status", tid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) {
            s.asleep = line.find("(sleeping)") != std::string::npos;
        } else if (line.starts_with("voluntary_ctxt_switches:")) {
            s.times = std::stol(line.substr(line.find(':') + 1));
        }
    }
    return s;
}

/// Waits until the thread whose id `tid` comes to hold sleeps; false when it did not in time.
inline bool sleeps_soon(std::atomic<pid_t> const& tid) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (std::chrono::steady_clock::now() < deadline) {
        if (tid != 0 && sleeps_of(tid).asleep) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

/// Whether the thread `tid`, asleep `before` times so far, went to sleep again within a while.
/// A wake that finds nothing to do ends in one more sleep, and nothing else marks that it did
/// not happen: the look lasts 200 ms when it does not.
inline bool slept_again(pid_t tid, long before) {
    auto const within = std::chrono::steady_clock::now() + std::chrono::milliseconds{200};
    while (std::chrono::steady_clock::now() < within) {
        if (sleeps_of(tid).times != before) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

}  // namespace norvo_base::testing
