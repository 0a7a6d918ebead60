#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace norvo_base {

/// A pool of threads for blocking work that starts a thread only when a job finds every
/// started thread busy, up to `most`; started threads stay until the pool ends, or, given an
/// `idle` time, until they have had nothing to do for that long while no job waits. An idle
/// process thus holds no threads for work it never does.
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
            return pool_->io_;
        }

        static constexpr auto query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }

        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
            return *this;
        }

        template <class F>
        void execute(F&& f) const {
            pool_->submit(std::forward<F>(f));
        }

        bool operator==(executor_type const&) const noexcept = default;

    private:
        GrowingPool* pool_;
    };

    executor_type get_executor() noexcept { return executor_type(*this); }

    /// The threads started so far.
    std::size_t threads() const;

private:
    // Counts a job that is queued or running down when it ends, even by an exception.
    struct Finish {
        GrowingPool* pool;

        ~Finish() { pool->finished(); }
    };

    template <class F>
    void submit(F&& f) {
        started();
        boost::asio::post(io_, [this, f = std::forward<F>(f)]() mutable {
            Finish finish{this};
            std::move(f)();
        });
    }

    void started();
    void finished();
    void serve();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::size_t const most_;
    std::optional<std::chrono::steady_clock::duration> const idle_;
    mutable std::mutex mutex_;
    std::size_t jobs_ = 0;  // queued or running
    std::vector<std::thread> threads_;
};

}  // namespace norvo_base
