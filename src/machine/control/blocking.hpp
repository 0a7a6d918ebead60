#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/tool_error.hpp"

namespace norvo_machine::control {

/// "a control call panicked: {}": a blocking job that threw.
norvo_tools::ToolError panicked(std::string const& what);

namespace detail {

template <class R>
boost::asio::awaitable<R> run_job(std::shared_ptr<std::function<R()>> job) {
    co_return (*job)();
}

// Jobs travel behind a pointer: GCC 12 mishandles closures passed by value to coroutines.
template <class R>
boost::asio::awaitable<std::expected<R, norvo_tools::ToolError>> run_blocking(
    boost::asio::any_io_executor pool, std::shared_ptr<std::function<R()>> job) {
    std::string what;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::co_spawn(pool, run_job<R>(job), boost::asio::use_awaitable);
            co_return std::expected<R, norvo_tools::ToolError>{};
        } else {
            R r = co_await boost::asio::co_spawn(pool, run_job<R>(job), boost::asio::use_awaitable);
            co_return std::expected<R, norvo_tools::ToolError>(std::move(r));
        }
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    co_return std::unexpected(panicked(what));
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
