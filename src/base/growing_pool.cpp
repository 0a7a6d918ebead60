#include "base/growing_pool.hpp"

#include <algorithm>

namespace norvo_base {
namespace {

// The pool whose thread this is, if any.
thread_local GrowingPool const* home = nullptr;

}  // namespace

GrowingPool::GrowingPool(std::size_t most)
    : io_(), work_(io_.get_executor()), most_(std::max<std::size_t>(1, most)) {}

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
        threads_.emplace_back([this] {
            home = this;
            io_.run();
        });
    }
}

void GrowingPool::finished() {
    std::lock_guard lock(mutex_);
    --jobs_;
}

}  // namespace norvo_base
