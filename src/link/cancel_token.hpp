#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "link/wake.hpp"

namespace norvo_link {

/// A cancellation token shared by copies. Cancelling it cancels every child made from it; a
/// child cancelled alone leaves its parent as it was. Cancellation is for ever.
class CancelToken {
    using Callback = std::move_only_function<void()>;

    struct Core {
        std::mutex mutex;
        // Set under `mutex`, once; read without it, since it only ever turns true.
        std::atomic<bool> cancelled{false};
        std::vector<std::weak_ptr<Core>> children;
        WakeList wakes;
        std::uint64_t next_hook = 0;
        // Most tokens hold one hook at a time: it is kept here, the others in `hooks`.
        std::uint64_t first_id = 0;
        Callback first;
        std::vector<std::pair<std::uint64_t, Callback>> hooks;
    };

public:
    /// Keeps a callback of `on_cancel` registered; dropping it removes the callback.
    class Hook {
    public:
        Hook() = default;

        Hook(std::weak_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}

        Hook(Hook&& o) noexcept : core_(std::move(o.core_)), id_(o.id_) {}

        Hook& operator=(Hook&&) = delete;

        ~Hook() {
            if (auto core = core_.lock()) {
                std::lock_guard lock(core->mutex);
                if (core->first_id == id_) {
                    core->first_id = 0;
                    core->first = nullptr;
                } else {
                    std::erase_if(core->hooks, [&](auto const& h) { return h.first == id_; });
                }
            }
        }

    private:
        std::weak_ptr<Core> core_{};
        std::uint64_t id_ = 0;
    };

    CancelToken() = default;

    /// A new token that is cancelled with this one, and also on its own.
    CancelToken child() const {
        CancelToken c;
        bool now = false;
        {
            std::lock_guard lock(core_->mutex);
            now = core_->cancelled.load(std::memory_order_relaxed);
            if (!now) {
                std::erase_if(core_->children, [](auto const& w) { return w.expired(); });
                core_->children.push_back(c.core_);
            }
        }
        if (now) {
            c.cancel();
        }
        return c;
    }

    void cancel() const { cancel_core(core_); }

    bool cancelled() const { return core_->cancelled.load(std::memory_order_acquire); }

    /// Fires `wake` when the token is cancelled.
    [[nodiscard]] WakeList::Subscription subscribe(WakePtr const& wake) const {
        return core_->wakes.subscribe(wake);
    }

    /// Calls `fn` once on the cancelling thread when the token is cancelled, at once when it
    /// already is, as long as the hook lives; a cancel racing the hook's end may still call it.
    /// `fn` must be quick and must not block.
    [[nodiscard]] Hook on_cancel(Callback fn) const {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->cancelled.load(std::memory_order_relaxed)) {
                id = ++core_->next_hook;
                if (core_->first_id == 0) {
                    core_->first_id = id;
                    core_->first = std::move(fn);
                } else {
                    core_->hooks.emplace_back(id, std::move(fn));
                }
            }
        }
        if (id == 0) {
            fn();
            return Hook();
        }
        return Hook(core_, id);
    }

    /// Completes once the token is cancelled, or when the awaiting operation is cancelled.
    boost::asio::awaitable<void> wait() const;

    bool same(CancelToken const& o) const { return core_ == o.core_; }

private:
    static void cancel_core(std::shared_ptr<Core> const& core) {
        std::vector<std::weak_ptr<Core>> children;
        Callback first;
        std::vector<std::pair<std::uint64_t, Callback>> hooks;
        {
            std::lock_guard lock(core->mutex);
            if (core->cancelled.load(std::memory_order_relaxed)) {
                return;
            }
            core->cancelled.store(true, std::memory_order_release);
            children.swap(core->children);
            // The hooks run in the order they were made, the kept one among the others.
            if (core->first_id != 0 && core->hooks.empty()) {
                first = std::move(core->first);
            } else if (core->first_id != 0) {
                auto at = std::find_if(core->hooks.begin(), core->hooks.end(),
                                       [&](auto const& h) { return h.first > core->first_id; });
                core->hooks.emplace(at, core->first_id, std::move(core->first));
            }
            core->first_id = 0;
            core->first = nullptr;
            hooks.swap(core->hooks);
        }
        core->wakes.fire_all();
        if (first) {
            first();
        }
        for (auto& h : hooks) {
            h.second();
        }
        for (auto& c : children) {
            if (auto p = c.lock()) {
                cancel_core(p);
            }
        }
    }

    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_link
