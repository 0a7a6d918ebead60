#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace norvo_base {

/// A pool of threads for blocking work that starts a thread only when a job finds every
/// started thread busy, up to `most`; started threads stay until the pool ends, or, given an
/// `idle` time, until they have had nothing to do for that long. An idle process thus holds no
/// threads for work it never does.
///
/// A job wakes at most one sleeping thread, the one that slept last (its stack and caches are
/// the warmest), and none while a thread that just finished a job is on its way back to the
/// queue.
class GrowingPool {
public:
    explicit GrowingPool(std::size_t most,
                         std::optional<std::chrono::steady_clock::duration> idle = std::nullopt);

    /// Stops the pool and joins its threads: jobs still running finish, queued ones are dropped.
    ~GrowingPool();

    GrowingPool(GrowingPool const&) = delete;
    GrowingPool& operator=(GrowingPool const&) = delete;

    /// Runs each job on one of the pool's threads, never inside the caller.
    class executor_type {
    public:
        explicit executor_type(GrowingPool& pool) noexcept : pool_(&pool) {}

        boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
            return pool_->context_;
        }

        static constexpr auto query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }

        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
            return *this;
        }

        template <class F>
        void execute(F&& f) const {
            pool_->submit(Job(std::forward<F>(f)));
        }

        bool operator==(executor_type const&) const noexcept = default;

    private:
        GrowingPool* pool_;
    };

    executor_type get_executor() noexcept { return executor_type(*this); }

    /// The threads started so far.
    std::size_t threads() const;

    /// Waits until no job runs or waits, at most `bound`; whether that came.
    bool wait_idle(std::chrono::steady_clock::duration bound) const;

    /// The threads asleep until a job wakes them.
    std::size_t sleeping_for_test() const;

private:
    using Job = std::move_only_function<void()>;

    // One thread's bed: it sleeps outside the pool's lock until it is woken, for a job or for
    // the stop, on a futex word of its own. (The standard semaphore yields the processor a dozen
    // times before it sleeps; a condition variable makes a second system call on each wake to
    // give back its mutex.)
    struct Worker {
        static constexpr std::uint32_t awake = 0;
        static constexpr std::uint32_t asleep = 1;
        static constexpr std::uint32_t woken = 2;
        std::atomic<std::uint32_t> state{awake};
        static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

        // Asks the kernel only when the thread sleeps or is on its way to.
        void wake();
        // Waits awake for a wake, at most `most`, so that a job coming soon finds the thread
        // running.
        void stay_awake(std::chrono::steady_clock::duration most) const;
        void sleep();
        // False when `time` passed unwoken.
        bool sleep_for(std::chrono::steady_clock::duration time);
    };

    void submit(Job job);
    void work(Worker& self);
    bool leave_if_unwanted(Worker& self);

    // The context the executor names; I/O objects made on it get a scheduler of their own.
    boost::asio::execution_context context_;
    std::size_t const most_;
    std::optional<std::chrono::steady_clock::duration> const idle_time_;
    mutable std::mutex mutex_;
    mutable std::condition_variable quiet_;  // a thread went to sleep
    std::deque<Job> queue_;
    std::atomic<bool> stopping_{false};
    std::vector<Worker*> idle_;              // sleeping threads, the last to sleep at the back
    std::size_t waking_ = 0;                 // threads woken or started, not yet at the queue
    std::atomic<std::size_t> returning_{0};  // threads back from a job, not yet at the queue
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace norvo_base
