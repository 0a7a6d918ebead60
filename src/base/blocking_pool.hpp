#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaiting.hpp"
#include "base/growing_pool.hpp"

namespace norvo_base {

/// How long a thread of a blocking pool waits for a job before it ends, when no job is waiting:
/// an idle process keeps none of them, and a burst of work starts them again.
inline constexpr std::chrono::milliseconds idle_thread_time{500};

/// Threads for work that blocks (reading files, name lookups, building a TLS configuration), so
/// that no I/O thread ever waits on it. The process has one, made on first use; its threads
/// start as jobs need them and end once idle for `idle_thread_time`.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(threads, idle_thread_time) {}

    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    GrowingPool::executor_type executor() { return pool_.get_executor(); }

    /// Waits until no job runs or waits, at most `bound`; whether that came.
    bool wait_idle(std::chrono::steady_clock::duration bound) const {
        return pool_.wait_idle(bound);
    }

    /// The process's pool, which lives until the process ends.
    static BlockingPool& shared();

    /// The process's pool for name lookups, apart from the shared one: a lookup cannot be
    /// interrupted, and hung ones must not hold the threads that build TLS configurations or
    /// read files. It lives until the process ends.
    static BlockingPool& lookups();

private:
    GrowingPool pool_;
};

namespace detail {

template <class R>
using Answer = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  std::optional<R>)>;

template <class R>
boost::asio::awaitable<std::optional<R>> await_answer(std::shared_ptr<Answer<R>> answer) {
    auto [ec, result] =
        co_await answer->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
        co_return std::nullopt;
    }
    co_return std::move(result);
}

template <class R>
boost::asio::awaitable<std::optional<R>> await_answer_within(
    std::shared_ptr<Answer<R>> answer, std::chrono::steady_clock::duration bound) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    auto got = co_await (answer->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (got.index() != 0) {
        co_return std::nullopt;
    }
    auto [ec, result] = std::get<0>(std::move(got));
    if (ec) {
        co_return std::nullopt;
    }
    co_return std::move(result);
}

// Posts `job` to `pool`; its result goes into the answer it gives.
template <class Job>
std::shared_ptr<Answer<std::invoke_result_t<Job&>>> start_job(Job job, BlockingPool& pool) {
    using R = std::invoke_result_t<Job&>;
    auto answer = std::make_shared<Answer<R>>(pool.executor(), 1);
    auto* awaiting = Awaiting::hand_away();
    boost::asio::post(pool.executor(), [answer, awaiting, job = std::move(job)]() mutable {
        answer->try_send(boost::system::error_code{}, std::optional<R>(job()));
        Awaiting::answered(awaiting);
    });
    return answer;
}

}  // namespace detail

/// Starts `job` on `pool` at once; awaiting the result resumes the caller on its own executor.
/// A caller cancelled meanwhile stops waiting at once and gets nullopt; the job runs on to its
/// end and its result goes nowhere, so a job that hangs holds one pool thread and nothing else.
/// Not a coroutine itself: GCC 12 miscompiles lambdas that capture by move inside coroutines.
template <class Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_blocking(
    Job job, BlockingPool& pool = BlockingPool::shared()) {
    using R = std::invoke_result_t<Job&>;
    return detail::await_answer<R>(detail::start_job(std::move(job), pool));
}

/// run_blocking, except that the caller stops waiting after `bound` and gets nullopt, as when
/// cancelled.
template <class Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_blocking_within(
    Job job, std::chrono::steady_clock::duration bound, BlockingPool& pool) {
    using R = std::invoke_result_t<Job&>;
    return detail::await_answer_within<R>(detail::start_job(std::move(job), pool), bound);
}

}  // namespace norvo_base
