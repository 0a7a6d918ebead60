#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/ev.hpp"

namespace norvo_app_host::testing {

/// Keeps every posted event, in order; tests wait for a count of them.
class RecordingProxy final : public Proxy {
public:
    void post(Ev ev) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(ev));
        changed_.notify_all();
    }

    std::vector<Ev> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    /// Waits until at least `n` events arrived (a generous bound guards a hung test).
    std::vector<Ev> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
        return events_;
    }

    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto const& e : events_) {
            if (auto* s = std::get_if<ev::Script>(&e)) {
                out.push_back(s->text);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Ev> events_;
};

}  // namespace norvo_app_host::testing
