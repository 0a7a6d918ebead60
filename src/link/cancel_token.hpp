#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "link/wake.hpp"

namespace norvo_link {

/// A cancellation token shared by copies. Cancelling it cancels every child made from it; a
/// child cancelled alone leaves its parent as it was. Cancellation is for ever.
class CancelToken {
    struct Core {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::weak_ptr<Core>> children;
        WakeList wakes;
    };

public:
    CancelToken() = default;

    /// A new token that is cancelled with this one, and also on its own.
    CancelToken child() const {
        CancelToken c;
        bool now = false;
        {
            std::lock_guard lock(core_->mutex);
            now = core_->cancelled;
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

    bool cancelled() const {
        std::lock_guard lock(core_->mutex);
        return core_->cancelled;
    }

    /// Fires `wake` when the token is cancelled.
    [[nodiscard]] WakeList::Subscription subscribe(WakePtr const& wake) const {
        return core_->wakes.subscribe(wake);
    }

    /// Completes once the token is cancelled, or when the awaiting operation is cancelled.
    boost::asio::awaitable<void> wait() const;

    bool same(CancelToken const& o) const { return core_ == o.core_; }

private:
    static void cancel_core(std::shared_ptr<Core> const& core) {
        std::vector<std::weak_ptr<Core>> children;
        {
            std::lock_guard lock(core->mutex);
            if (core->cancelled) {
                return;
            }
            core->cancelled = true;
            children.swap(core->children);
        }
        core->wakes.fire_all();
        for (auto& c : children) {
            if (auto p = c.lock()) {
                cancel_core(p);
            }
        }
    }

    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace norvo_link
