#include "base/growing_pool.hpp"

#include <algorithm>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/cpu_pause.hpp"

namespace norvo_base {
namespace {

// How long a thread that ran out of jobs stays awake for the next one before it sleeps: about
// the time a caller takes to hand the next short job, far less than a sleep and a wake cost.
constexpr auto awake_for_job = std::chrono::microseconds{50};

// The pool whose thread this is, if any.
thread_local GrowingPool const* home = nullptr;

// Sleeps while `word` holds `expected`, at most `relative` if given; returns early on a wake, a
// signal or a changed word, which the caller checks again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                timespec const* relative) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              relative, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

}  // namespace

void GrowingPool::Worker::wake() {
    if (state.exchange(woken, std::memory_order_release) == asleep) {
        futex_wake(state);
    }
}

void GrowingPool::Worker::stay_awake(std::chrono::steady_clock::duration most) const {
    auto const until = std::chrono::steady_clock::now() + most;
    for (unsigned turn = 1; state.load(std::memory_order_acquire) != woken; ++turn) {
        cpu_pause();
        // The clock is read now and then: a pause is far shorter than a read of it.
        if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return;
        }
    }
}

void GrowingPool::Worker::sleep() {
    stay_awake(awake_for_job);
    for (;;) {
        auto s = state.load(std::memory_order_acquire);
        if (s == woken) {
            state.store(awake, std::memory_order_relaxed);
            return;
        }
        if (s == asleep || state.compare_exchange_strong(s, asleep, std::memory_order_acquire)) {
            futex_wait(state, asleep, nullptr);
        }
    }
}

bool GrowingPool::Worker::sleep_for(std::chrono::steady_clock::duration time) {
    auto const until = std::chrono::steady_clock::now() + time;
    // Never awake for longer than the thread may be idle at all.
    stay_awake(std::min<std::chrono::steady_clock::duration>(awake_for_job, time));
    for (;;) {
        auto s = state.load(std::memory_order_acquire);
        if (s == woken) {
            state.store(awake, std::memory_order_relaxed);
            return true;
        }
        auto const left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            // Unwoken: back awake, unless a wake came just now.
            if (state.compare_exchange_strong(s, awake, std::memory_order_acquire)) {
                return false;
            }
            continue;
        }
        if (s == asleep || state.compare_exchange_strong(s, asleep, std::memory_order_acquire)) {
            auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec const relative{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                                    .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
            futex_wait(state, asleep, &relative);
        }
    }
}

GrowingPool::GrowingPool(std::size_t most, std::optional<std::chrono::steady_clock::duration> idle)
    : most_(std::max<std::size_t>(1, most)), idle_time_(idle) {}

GrowingPool::~GrowingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
        for (auto* w : idle_) {
            w->wake();
        }
        idle_.clear();
        threads = std::move(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    // Dropped outside the lock: a job's end may post again, and finds the pool stopped.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    dropped.clear();
}

std::size_t GrowingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

bool GrowingPool::wait_idle(std::chrono::steady_clock::duration bound) const {
    std::unique_lock lock(mutex_);
    return quiet_.wait_for(lock, bound,
                           [this] { return queue_.empty() && idle_.size() == threads_.size(); });
}

std::size_t GrowingPool::sleeping_for_test() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void GrowingPool::submit(Job job) {
    // A job that posts its continuation is about to free its own thread for it.
    bool const from_inside = home == this;
    std::unique_lock lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) {
        lock.unlock();
        return;  // `job` goes here, outside the lock
    }
    queue_.push_back(std::move(job));
    // Threads on their way to the queue take what they can; the rest needs another thread.
    auto const coming = waking_ + returning_.load(std::memory_order_relaxed);
    if (queue_.size() <= coming) {
        return;
    }
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        ++waking_;
        lock.unlock();
        w->wake();
        return;
    }
    if (threads_.size() < most_ && queue_.size() > coming + (from_inside ? 1 : 0)) {
        workers_.push_back(std::make_unique<Worker>());
        ++waking_;
        threads_.emplace_back([this, w = workers_.back().get()] { work(*w); });
    }
}

void GrowingPool::work(Worker& self) {
    home = this;
    std::unique_lock lock(mutex_);
    --waking_;
    for (;;) {
        // A stopping pool runs nothing more of its queue.
        if (stopping_.load(std::memory_order_relaxed)) {
            return;
        }
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // its captures go before the lock is taken again
            returning_.fetch_add(1, std::memory_order_relaxed);
            lock.lock();
            returning_.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        // Whoever takes this thread off the idle list releases it once: for a job (counted in
        // waking_) or for the stop.
        idle_.push_back(&self);
        quiet_.notify_all();
        lock.unlock();
        if (idle_time_ && !self.sleep_for(*idle_time_)) {
            lock.lock();
            if (leave_if_unwanted(self)) {
                return;
            }
            // Taken off the idle list just as the time ran out: its wake is on the way.
            lock.unlock();
            self.sleep();
        } else if (!idle_time_) {
            self.sleep();
        }
        lock.lock();
        if (!stopping_.load(std::memory_order_relaxed)) {
            --waking_;
        }
    }
}

// Called under the lock by a thread whose idle time ran out. Still on the idle list, nobody
// wants it: it leaves the lists, so that the destructor either joins it or never sees it, and
// touches nothing of the pool once the lock is released.
bool GrowingPool::leave_if_unwanted(Worker& self) {
    auto const idle = std::find(idle_.begin(), idle_.end(), &self);
    if (idle == idle_.end()) {
        return false;
    }
    idle_.erase(idle);
    auto const thread = std::find_if(threads_.begin(), threads_.end(), [](std::thread const& t) {
        return t.get_id() == std::this_thread::get_id();
    });
    if (thread != threads_.end()) {
        thread->detach();
        threads_.erase(thread);
    }
    std::erase_if(workers_, [&](auto const& w) { return w.get() == &self; });
    return true;
}

}  // namespace norvo_base
