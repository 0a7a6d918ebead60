#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace norvo_machine::tools {

/// A call's cancellation token: copies share one flag. The link session fires it; the bodies
/// that watch it poll `cancelled()` (the file search among them) or hold a hook of
/// `on_cancel`, which spares a waiting body a timer that only looks at the flag.
class Cancel {
    using Callback = std::move_only_function<void()>;

    struct State {
        std::atomic<bool> flag{false};
        std::mutex mutex;
        std::uint64_t last_hook = 0;
        std::vector<std::pair<std::uint64_t, Callback>> hooks;
    };

public:
    /// Keeps a callback of `on_cancel` registered. Once the hook is dropped, its callback is
    /// neither running nor ever runs.
    class Hook {
    public:
        Hook() = default;

        Hook(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

        Hook(Hook&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

        Hook& operator=(Hook&&) = delete;

        ~Hook() {
            if (auto state = state_.lock()) {
                std::lock_guard lock(state->mutex);
                std::erase_if(state->hooks, [&](auto const& h) { return h.first == id_; });
            }
        }

    private:
        std::weak_ptr<State> state_{};
        std::uint64_t id_ = 0;
    };

    Cancel() : state_(std::make_shared<State>()) {}

    /// Sets the flag and runs the hooks, in the order they were made, on this thread.
    void cancel() const {
        std::lock_guard lock(state_->mutex);
        if (state_->flag.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // Under the lock, so that a hook being dropped waits for its callback to return.
        for (auto& [id, fn] : state_->hooks) {
            fn();
        }
        state_->hooks.clear();
    }

    bool cancelled() const { return state_->flag.load(std::memory_order_acquire); }

    /// Calls `fn` once, on the cancelling thread, when the token fires while the hook lives; at
    /// once, on this thread, when it already has. `fn` must be quick and must not use this
    /// token (it runs under the token's lock).
    [[nodiscard]] Hook on_cancel(Callback fn) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->flag.load(std::memory_order_relaxed)) {
                auto id = ++state_->last_hook;
                state_->hooks.emplace_back(id, std::move(fn));
                return Hook(state_, id);
            }
        }
        fn();
        return Hook();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvo_machine::tools
