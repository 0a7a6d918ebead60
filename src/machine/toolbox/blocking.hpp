#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/tool_error.hpp"

namespace norvo_machine::tools {

/// What an arm yields: none when the call was dropped before its body finished (the body runs
/// on to its end and its result is discarded), else the body's result.
template <class T>
using Ran = std::optional<std::expected<T, norvo_tools::ToolError>>;

namespace detail {

template <class R>
struct BlockingState {
    std::mutex mutex;
    std::optional<boost::asio::any_completion_handler<void(std::optional<R>)>> handler;
    boost::asio::any_io_executor resume;

    void complete(std::optional<R> value) {
        std::optional<boost::asio::any_completion_handler<void(std::optional<R>)>> h;
        {
            std::lock_guard guard(mutex);
            h = std::exchange(handler, std::nullopt);
        }
        if (!h) {
            return;
        }
        boost::asio::post(resume, [h = std::move(*h), v = std::move(value)]() mutable {
            std::move(h)(std::move(v));
        });
    }
};

template <class R, class F>
R run_caught(F& f) {
    try {
        return f();
    } catch (std::exception const& e) {
        return std::unexpected(norvo_tools::ToolError{norvo_tools::ErrorCode::failed, e.what()});
    } catch (...) {
        return std::unexpected(norvo_tools::ToolError{norvo_tools::ErrorCode::failed,
                                                      "the tool's work ended without a result"});
    }
}

}  // namespace detail

/// Runs `f` (which returns an expected of some value and a ToolError) as one job on `pool` and
/// awaits it. An exception escaping `f` becomes `failed` with its what(). Cancelling the
/// awaiting coroutine (dropping the call) ends only the wait: the answer is none at once, and
/// `f` still runs to its end with its result discarded.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(
    boost::asio::any_io_executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::BlockingState<R>>();
    auto init = [state, pool, f = std::move(f)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        state->resume = boost::asio::get_associated_executor(handler);
        state->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([state](boost::asio::cancellation_type) { state->complete(std::nullopt); });
        }
        boost::asio::post(pool, [state, f = std::move(f)]() mutable {
            R r = detail::run_caught<R>(f);
            state->complete(std::optional<R>(std::move(r)));
        });
    };
    boost::asio::use_awaitable_t<> token;
    co_return co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<>,
                                                   void(std::optional<R>)>(std::move(init), token);
}

}  // namespace norvo_machine::tools
