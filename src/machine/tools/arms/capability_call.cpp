#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/parse.hpp"
#include "machine/tools/arms/arms.hpp"

namespace norvo_machine::tools::capability {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

// Completes once the call's token has fired: its hook wakes the wait, which no timer ends.
net::awaitable<void> cancelled(Cancel cancel) {
    auto ex = co_await net::this_coro::executor;
    auto wake = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    // The hook runs on the cancelling thread: the timer is cancelled on its own.
    auto hook = cancel.on_cancel([ex, wake] { net::post(ex, [wake] { wake->cancel(); }); });
    while (!cancel.cancelled()) {
        co_await wake->async_wait(net::as_tuple(net::use_awaitable));
    }
}

std::expected<std::filesystem::path, ToolError> scratch_folder(Toolbox const& toolbox) {
    auto const& machine = toolbox.machine_folder();
    if (!machine) {
        return std::unexpected(ToolError{
            ErrorCode::other, "capabilities scratch folder: this machine keeps no folder"});
    }
    auto folder = *machine / "capabilities.run";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) {
        auto const mode = std::filesystem::status(folder, ec).permissions();
        // Changed only when it differs: a chmod writes the folder's inode even when it changes
        // nothing.
        if (!ec && mode != std::filesystem::perms::owner_all &&
            ::chmod(folder.c_str(), 0700) != 0) {
            ec = std::error_code(errno, std::generic_category());
        }
    }
    if (ec) {
        return std::unexpected(ToolError{
            ErrorCode::other, fmt::format("capabilities scratch folder: {}", ec.message())});
    }
    return folder;
}

}  // namespace

net::awaitable<Ran<boost::json::value>> capability_call(Toolbox const& toolbox, Cx const& cx,
                                                        std::string_view args) {
    auto local = toolbox.shared_local_tools();
    if (!local || !cx.capability) {
        co_return std::unexpected(
            ToolError{ErrorCode::unknown_tool, "this machine runs no capability by that call"});
    }
    auto const ref = *cx.capability;
    auto changed = [&](ToolError const& e) {
        if (e.code == ErrorCode::capability_changed) {
            local->mark_stale();
        }
    };
    if (auto refused = local->gate(ref)) {
        changed(*refused);
        co_return std::unexpected(std::move(*refused));
    }
    // An empty text is no value here: the tool gets exactly what the caller sent, its text
    // with it (a number is handed on as written, not as read back).
    auto parsed = norvo_json::parse(args);
    if (!parsed) {
        co_return std::unexpected(
            ToolError::bad_args(fmt::format("arguments: {}", parsed.error().message())));
    }
    auto scratch = scratch_folder(toolbox);
    if (!scratch) {
        co_return std::unexpected(std::move(scratch).error());
    }
    auto run = local->call(ref, std::move(*parsed), std::string(args), std::move(*scratch));
    auto stop = cancelled(cx.cancel);
    auto raced = co_await (std::move(run) || std::move(stop));
    if (raced.index() == 1) {
        co_return std::unexpected(
            ToolError{ErrorCode::cancelled, fmt::format("{} was stopped", ref.name)});
    }
    auto answer = std::get<0>(std::move(raced));
    if (!answer) {
        changed(answer.error());
        co_return std::unexpected(std::move(answer).error());
    }
    co_return std::move(*answer);
}

}  // namespace norvo_machine::tools::capability
