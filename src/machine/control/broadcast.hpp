#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "link/wake.hpp"

namespace norvo_machine::control {

/// A receiver fell behind: this many values were dropped before the next one it gets.
struct Lagged {
    std::uint64_t missed = 0;
};

/// Nothing new yet.
struct Empty {};

/// The sender has gone and every value was received.
struct Closed {};

/// A channel of one sender and many receivers that holds the newest `capacity` values. Sending
/// never waits: a value sent while no receiver exists is dropped, and a receiver that falls
/// more than `capacity` values behind loses the oldest and learns how many.
template <class T>
class Broadcast {
    struct Core {
        std::mutex mutex;
        std::deque<T> ring;
        std::uint64_t first = 0;  // sequence number of ring.front()
        std::size_t capacity = 0;
        std::size_t receivers = 0;
        bool closed = false;
        norvo_link::WakeList wakes;
    };

public:
    class Receiver {
    public:
        Receiver() = default;

        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
            std::lock_guard lock(core_->mutex);
            ++core_->receivers;
            next_ = core_->first + core_->ring.size();
        }

        Receiver(Receiver&& o) noexcept
            : core_(std::move(o.core_)), next_(o.next_), sub_(std::move(o.sub_)) {}

        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                drop();
                core_ = std::move(o.core_);
                next_ = o.next_;
                sub_ = std::move(o.sub_);
            }
            return *this;
        }

        ~Receiver() { drop(); }

        /// The next value, the count of values lost since the last receive, or why there is
        /// none.
        std::variant<T, Lagged, Empty, Closed> try_recv() {
            std::lock_guard lock(core_->mutex);
            if (next_ < core_->first) {
                Lagged lag{core_->first - next_};
                next_ = core_->first;
                return lag;
            }
            auto index = next_ - core_->first;
            if (index < core_->ring.size()) {
                ++next_;
                return core_->ring[index];
            }
            if (core_->closed) {
                return Closed{};
            }
            return Empty{};
        }

        /// Fires `wake` on every send and at the close. One wake per receiver.
        void watch(norvo_link::WakePtr const& wake) { sub_ = core_->wakes.subscribe(wake); }

    private:
        void drop() {
            if (core_) {
                std::lock_guard lock(core_->mutex);
                --core_->receivers;
            }
            sub_ = {};
            core_.reset();
        }

        std::shared_ptr<Core> core_{};
        std::uint64_t next_ = 0;
        norvo_link::WakeList::Subscription sub_{};
    };

    explicit Broadcast(std::size_t capacity) { core_->capacity = capacity; }

    Broadcast(Broadcast const&) = delete;
    Broadcast& operator=(Broadcast const&) = delete;

    ~Broadcast() { close(); }

    void send(T value) {
        std::optional<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed || core_->receivers == 0) {
                return;
            }
            core_->ring.push_back(std::move(value));
            if (core_->ring.size() > core_->capacity) {
                // Destroyed outside the lock.
                dropped.emplace(std::move(core_->ring.front()));
                core_->ring.pop_front();
                ++core_->first;
            }
        }
        core_->wakes.fire_all();
    }

    /// A receiver that gets the values sent from now on.
    Receiver subscribe() { return Receiver(core_); }

    /// Whether a value sent now would be kept for some receiver; without one, send drops it.
    bool has_receivers() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers > 0 && !core_->closed;
    }

    void close() {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed) {
                return;
            }
            core_->closed = true;
        }
        core_->wakes.fire_all();
    }

    std::size_t receivers_for_test() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

    /// How many values the channel holds now.
    std::size_t held_for_test() const {
        std::lock_guard lock(core_->mutex);
        return core_->ring.size();
    }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

/// A single value that receivers watch for changes.
template <class T>
class Watch {
    struct Core {
        std::mutex mutex;
        T value{};
        std::uint64_t version = 0;
        norvo_link::WakeList wakes;
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
            std::lock_guard lock(core_->mutex);
            seen_ = core_->version;
        }

        /// Whether a value different from the last one seen was stored since.
        bool has_changed() const {
            std::lock_guard lock(core_->mutex);
            return core_->version != seen_;
        }

        /// The current value, marked as seen.
        T borrow_and_update() {
            std::lock_guard lock(core_->mutex);
            seen_ = core_->version;
            return core_->value;
        }

        void watch(norvo_link::WakePtr const& wake) { sub_ = core_->wakes.subscribe(wake); }

    private:
        std::shared_ptr<Core> core_;
        std::uint64_t seen_ = 0;
        norvo_link::WakeList::Subscription sub_{};
    };

    explicit Watch(T initial) { core_->value = std::move(initial); }

    /// Stores `value`; receivers are woken only when it differs from the stored one.
    void send_if_modified(T value) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->value == value) {
                return;
            }
            core_->value = std::move(value);
            ++core_->version;
        }
        core_->wakes.fire_all();
    }

    T get() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    Receiver subscribe() { return Receiver(core_); }

private:
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_machine::control
