#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

#include "link/oneshot.hpp"
#include "link/wake.hpp"

/// The gate through which local clients ask the running self-update loop for a check now.
namespace norvo_machine::control::now {

/// One check-now request: where the loop sends its outcome.
using Reply = norvo_link::oneshot::Sender<boost::json::value>;

class Door {
    struct Core {
        std::mutex mutex;
        std::deque<Reply> queue;
        bool taken = false;
        bool closed = false;
        norvo_link::WakeList wakes;
    };

public:
    static constexpr std::size_t capacity = 4;

    /// The loop's end of the queue; dropping it closes the queue.
    class Requests {
    public:
        explicit Requests(std::shared_ptr<Core> core) : core_(std::move(core)) {}

        Requests(Requests&&) noexcept = default;
        Requests& operator=(Requests&&) = delete;

        ~Requests() {
            if (!core_) {
                return;
            }
            std::deque<Reply> dropped;
            {
                std::lock_guard lock(core_->mutex);
                core_->closed = true;
                dropped.swap(core_->queue);
            }
        }

        /// The oldest waiting request, if any.
        std::optional<Reply> try_take() {
            std::lock_guard lock(core_->mutex);
            if (core_->queue.empty()) {
                return std::nullopt;
            }
            auto r = std::move(core_->queue.front());
            core_->queue.pop_front();
            return r;
        }

        [[nodiscard]] norvo_link::WakeList::Subscription subscribe(norvo_link::WakePtr const& w) {
            return core_->wakes.subscribe(w);
        }

    private:
        std::shared_ptr<Core> core_;
    };

    enum class Pushed { queued, full, closed };

    /// The receiving end, once; nothing to every later caller.
    std::optional<Requests> take_requests() {
        std::lock_guard lock(core_->mutex);
        if (core_->taken) {
            return std::nullopt;
        }
        core_->taken = true;
        return Requests(core_);
    }

    /// Whether a loop holds the receiving end.
    bool loop_running() const {
        std::lock_guard lock(core_->mutex);
        return core_->taken && !core_->closed;
    }

    /// Queues `reply` without waiting.
    Pushed try_push(Reply reply) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed) {
                return Pushed::closed;
            }
            if (core_->queue.size() >= capacity) {
                return Pushed::full;
            }
            core_->queue.push_back(std::move(reply));
        }
        core_->wakes.fire_all();
        return Pushed::queued;
    }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_machine::control::now
