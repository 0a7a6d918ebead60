#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "link/wake.hpp"

/// A one-shot channel: one value, or none when the sender goes without sending. Either end
/// sees when the other has gone. A value that nobody will receive is destroyed outside the
/// channel's lock, by whoever dropped the last end.
namespace norvo_link::oneshot {

template <class T>
struct Core {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WakeList wakes;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}

    Sender(Sender&&) noexcept = default;

    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            drop();
            core_ = std::move(o.core_);
        }
        return *this;
    }

    ~Sender() { drop(); }

    /// Hands `value` over; gives it back when the receiver has gone.
    std::optional<T> send(T value) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receiver_gone || core_->sender_gone) {
                return std::optional<T>(std::move(value));
            }
            core_->value.emplace(std::move(value));
            core_->sender_gone = true;
        }
        core_->wakes.fire_all();
        core_.reset();
        return std::nullopt;
    }

    bool receiver_closed() const {
        if (!core_) {
            return true;
        }
        std::lock_guard lock(core_->mutex);
        return core_->receiver_gone;
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    void drop() {
        if (!core_) {
            return;
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->sender_gone = true;
        }
        core_->wakes.fire_all();
        core_.reset();
    }

    std::shared_ptr<Core<T>> core_;
};

enum class State { Empty, Ready, Closed };

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}

    Receiver(Receiver&&) noexcept = default;

    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            core_ = std::move(o.core_);
        }
        return *this;
    }

    ~Receiver() { drop(); }

    /// Ready with the value, Closed when the sender went without one, Empty while it may come.
    std::pair<State, std::optional<T>> try_take() {
        if (!core_) {
            return {State::Closed, std::nullopt};
        }
        std::lock_guard lock(core_->mutex);
        if (core_->value) {
            auto v = std::move(core_->value);
            core_->value.reset();
            core_->receiver_gone = true;
            return {State::Ready, std::move(v)};
        }
        if (core_->sender_gone) {
            return {State::Closed, std::nullopt};
        }
        return {State::Empty, std::nullopt};
    }

    [[nodiscard]] WakeList::Subscription subscribe(WakePtr const& wake) {
        return core_->wakes.subscribe(wake);
    }

    /// Closes the channel: the sender sees it, and a value already sent is destroyed.
    void close() { drop(); }

private:
    void drop() {
        if (!core_) {
            return;
        }
        std::optional<T> lost;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_gone = true;
            lost = std::move(core_->value);
            core_->value.reset();
        }
        core_.reset();
    }

    std::shared_ptr<Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto core = std::make_shared<Core<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

/// A signal without a value: completed, or dropped unsent.
struct Done {};

}  // namespace norvo_link::oneshot
