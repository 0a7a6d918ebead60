#include "base/growing_pool.hpp"

#include <algorithm>

namespace norvo_base {
namespace {

// The pool whose thread this is, if any.
thread_local GrowingPool const* home = nullptr;

}  // namespace

GrowingPool::GrowingPool(std::size_t most, std::optional<std::chrono::steady_clock::duration> idle)
    : io_(), work_(io_.get_executor()), most_(std::max<std::size_t>(1, most)), idle_(idle) {}

GrowingPool::~GrowingPool() {
    work_.reset();
    io_.stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads = std::move(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
}

std::size_t GrowingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void GrowingPool::started() {
    // A job that posts its continuation is about to free its own thread for it.
    bool const from_inside = home == this;
    std::lock_guard lock(mutex_);
    ++jobs_;
    if (jobs_ - (from_inside ? 1 : 0) > threads_.size() && threads_.size() < most_) {
        threads_.emplace_back([this] { serve(); });
    }
}

void GrowingPool::serve() {
    home = this;
    if (!idle_) {
        io_.run();
        return;
    }
    for (;;) {
        if (io_.run_one_for(*idle_) > 0) {
            continue;
        }
        if (io_.stopped()) {
            return;
        }
        // Idle for the whole time: this thread ends unless every thread has a job. It leaves
        // the list under the lock, so the destructor either joins it or never sees it, and it
        // touches nothing of the pool after the lock is released.
        std::lock_guard lock(mutex_);
        if (jobs_ >= threads_.size()) {
            continue;
        }
        auto self = std::find_if(threads_.begin(), threads_.end(), [](std::thread const& t) {
            return t.get_id() == std::this_thread::get_id();
        });
        if (self != threads_.end()) {
            self->detach();
            threads_.erase(self);
        }
        return;
    }
}

void GrowingPool::finished() {
    std::lock_guard lock(mutex_);
    --jobs_;
}

}  // namespace norvo_base
