#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaiting.hpp"
#include "tools/tool_error.hpp"

namespace norvo_machine::control {

/// "a control call panicked: {}": a blocking job that threw.
norvo_tools::ToolError panicked(std::string const& what);

namespace detail {

template <class R>
using Outcome = std::expected<R, norvo_tools::ToolError>;

template <class R>
Outcome<R> outcome_of(std::function<R()>& job) {
    std::string what;
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            return Outcome<R>{};
        } else {
            return Outcome<R>(job());
        }
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    return std::unexpected(panicked(what));
}

// Posts the job to the pool and its outcome back to the awaiting coroutine's executor: one hop
// each way, with nothing else between them.
template <class R>
struct BlockingOp {
    boost::asio::any_io_executor pool;
    std::shared_ptr<std::function<R()>> job;

    template <class Handler>
    void operator()(Handler&& handler) {
        // The caller's context keeps running while the job is away.
        boost::asio::any_io_executor home =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        auto* awaiting = norvo_base::Awaiting::hand_away();
        boost::asio::post(pool, [job = job, home = std::move(home), awaiting,
                                 handler = std::forward<Handler>(handler)]() mutable {
            auto outcome = outcome_of(*job);
            auto to = home;
            boost::asio::post(std::move(to), [handler = std::move(handler),
                                              outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            });
            norvo_base::Awaiting::answered(awaiting);
        });
    }
};

// Jobs travel behind a pointer: GCC 12 mishandles closures passed by value to coroutines. No
// coroutine of its own: the caller awaits the operation itself.
template <class R>
boost::asio::awaitable<Outcome<R>> run_blocking(boost::asio::any_io_executor pool,
                                                std::shared_ptr<std::function<R()>> job) {
    return boost::asio::async_initiate<
        boost::asio::use_awaitable_t<boost::asio::any_io_executor> const, void(Outcome<R>)>(
        BlockingOp<R>{std::move(pool), std::move(job)}, boost::asio::use_awaitable);
}

}  // namespace detail

/// Runs `job` on the blocking pool `pool` and resumes the caller on its own executor with the
/// job's result. A job that throws gives the `failed` error "a control call panicked: {}" with
/// the exception's text.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<std::expected<R, norvo_tools::ToolError>> blocking(
    boost::asio::any_io_executor pool, F&& job) {
    return detail::run_blocking<R>(std::move(pool),
                                   std::make_shared<std::function<R()>>(std::forward<F>(job)));
}

}  // namespace norvo_machine::control
