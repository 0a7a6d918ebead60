#pragma once

#include <exception>
#include <expected>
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

/// Runs `job` on the blocking pool `pool` and resumes the caller on its own executor with the
/// job's result. A job that throws gives the `failed` error "a control call panicked: {}" with
/// the exception's text.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, norvo_tools::ToolError>> blocking(
    boost::asio::any_io_executor pool, F job) {
    std::exception_ptr failure;
    std::string what;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::co_spawn(
                pool,
                [&job]() -> boost::asio::awaitable<void> {
                    job();
                    co_return;
                },
                boost::asio::use_awaitable);
            co_return std::expected<R, norvo_tools::ToolError>{};
        } else {
            R r = co_await boost::asio::co_spawn(
                pool, [&job]() -> boost::asio::awaitable<R> { co_return job(); },
                boost::asio::use_awaitable);
            co_return std::expected<R, norvo_tools::ToolError>(std::move(r));
        }
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    co_return std::unexpected(panicked(what));
}

}  // namespace norvo_machine::control
