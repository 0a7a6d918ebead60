#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/assert.hpp"
#include "link/wake.hpp"

namespace norvo_link {

/// The shared part of a SlotQueue.
template <class T>
struct SlotQueueCore {
    explicit SlotQueueCore(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    // The number of items, written under the lock and read without it.
    std::atomic<std::size_t> count = 0;
    std::size_t reserved = 0;
    bool closed = false;
    WakeList senders;   // waiting for room
    WakeList receiver;  // waiting for an item

    // Under `mutex`: `items` changes only through these, which keep `count`.
    void push(T item) {
        items.push_back(std::move(item));
        count.store(items.size(), std::memory_order_release);
    }

    T pop() {
        T item = std::move(items.front());
        items.pop_front();
        count.store(items.size(), std::memory_order_release);
        return item;
    }

    std::deque<T> take_all() {
        std::deque<T> out;
        out.swap(items);
        count.store(0, std::memory_order_release);
        return out;
    }
};

/// A bounded first-in-first-out queue that counts slots: a sender reserves a slot first (now,
/// or by waiting) and later fills it or gives it back. Reserved slots count against the
/// capacity, so a reservation is a promise that the item will fit. Closing refuses every
/// reservation; items already queued stay for the receiver to take.
template <class T>
class SlotQueue {
public:
    using Core = SlotQueueCore<T>;

    /// One reserved slot: `send` fills it, dropping it gives it back.
    class Permit {
    public:
        Permit() = default;

        explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}

        Permit(Permit&&) noexcept = default;

        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                give_back();
                core_ = std::move(o.core_);
            }
            return *this;
        }

        ~Permit() { give_back(); }

        explicit operator bool() const { return core_ != nullptr; }

        /// Fills the slot. When the queue was closed meanwhile, the item comes back.
        std::optional<T> send(T item) {
            NORVO_ASSERT(core_);
            {
                std::lock_guard lock(core_->mutex);
                --core_->reserved;
                if (core_->closed) {
                    core_.reset();
                    return std::optional<T>(std::move(item));
                }
                core_->push(std::move(item));
            }
            core_->receiver.fire_all();
            core_.reset();
            return std::nullopt;
        }

        void give_back() {
            if (!core_) {
                return;
            }
            {
                std::lock_guard lock(core_->mutex);
                --core_->reserved;
            }
            core_->senders.fire_all();
            core_.reset();
        }

    private:
        std::shared_ptr<Core> core_{};
    };

    enum class Reserve { Yes, Full, Closed };

    explicit SlotQueue(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}

    explicit SlotQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    /// A slot now, or why not. Never waits.
    std::pair<Reserve, Permit> try_reserve() {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) {
            return {Reserve::Closed, Permit()};
        }
        if (core_->items.size() + core_->reserved >= core_->capacity) {
            return {Reserve::Full, Permit()};
        }
        ++core_->reserved;
        return {Reserve::Yes, Permit(core_)};
    }

    /// Puts `item` in a free slot; gives it back when there is none or the queue is closed.
    std::optional<T> try_send(T item) {
        auto [r, permit] = try_reserve();
        if (r != Reserve::Yes) {
            return std::optional<T>(std::move(item));
        }
        return permit.send(std::move(item));
    }

    enum class Received { Item, Empty, Closed };

    /// The oldest item; Closed once the queue is closed and empty.
    std::pair<Received, std::optional<T>> try_receive() {
        std::optional<T> out;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->items.empty()) {
                return {core_->closed ? Received::Closed : Received::Empty, std::nullopt};
            }
            out.emplace(core_->pop());
        }
        core_->senders.fire_all();
        return {Received::Item, std::move(out)};
    }

    /// The oldest item when `take` holds for it, which it is shown under the queue's lock;
    /// none otherwise.
    template <class Take>
    std::optional<T> try_receive_if(Take&& take) {
        std::optional<T> out;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->items.empty() || !take(std::as_const(core_->items.front()))) {
                return out;
            }
            out.emplace(core_->pop());
        }
        core_->senders.fire_all();
        return out;
    }

    /// Closes the queue and wakes every waiting sender.
    void close() {
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
        }
        core_->senders.fire_all();
        core_->receiver.fire_all();
    }

    /// Closes the queue and takes every item in it, in order.
    std::deque<T> close_and_take() {
        std::deque<T> out;
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
            out = core_->take_all();
        }
        core_->senders.fire_all();
        return out;
    }

    bool closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->closed;
    }

    /// The number of items queued, without the lock: a sender on another thread may change it
    /// at once, as it may after a locked look.
    std::size_t size() const { return core_->count.load(std::memory_order_acquire); }

    [[nodiscard]] WakeList::Subscription subscribe_room(WakePtr const& wake) {
        return core_->senders.subscribe(wake);
    }

    [[nodiscard]] WakeList::Subscription subscribe_items(WakePtr const& wake) {
        return core_->receiver.subscribe(wake);
    }

    std::shared_ptr<Core> const& core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace norvo_link
