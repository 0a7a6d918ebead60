/*
 * Routes a named screen or input tool call to the matching operation of the installed Computer.
 * `computer_arm` picks a branch by tool name, and the branch gives `adapt` a record type to decode
 * and a lambda that calls the operation. `adapt` decodes in the coroutine, then moves the record
 * into a job for the blocking pool and awaits the result. Bad arguments end the call before a job
 * is made, while a failed operation passes through the permission hub if the toolbox has one.
 */
#include "machine/tools/computer/computer_arms.hpp"

#include <array>

#include "machine/computer/install.hpp"
#include "tools/computer.hpp"
#include "tools/read_args.hpp"

namespace norvo_machine::tools::computer {

namespace tc = norvo_tools::computer;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using Json = boost::json::value;

namespace {

// `is_computer_tool` answers from this list, and the branches of `computer_arm` repeat the names,
// so a new tool needs both. A name added here alone would reach the last branch there and run
// `control_release`. The size must match the entries, as unfilled places would be empty names that
// match an empty `tool`.
constexpr std::array<std::string_view, 14> names{
    "screen_info",    "screen_capture", "window_list",   "ui_snapshot",     "ui_wait",
    "app_open",       "ui_act",         "pointer_click", "pointer_move",    "pointer_drag",
    "pointer_scroll", "key_press",      "text_type",     "control_release",
};

using Computer = norvo_computer::Computer;

// One call: decode, run the operation on the blocking pool, enrich a failure through the hub.
template <class In, class Op>
boost::asio::awaitable<Ran<Json>> adapt(Toolbox const& toolbox, std::shared_ptr<Computer> computer,
                                        std::string_view args, Op op) {
    // `args` is only a view, so it is decoded here and the job captures the record instead.
    auto in = norvo_tools::read_args<In>(args);
    if (!in) {
        co_return std::unexpected(ToolError::bad_args(in.error().message()));
    }
    // The job keeps the Computer and a Toolbox handle (and so the hub) alive to its end.
    auto job = [toolbox, computer = std::move(computer), in = std::move(*in),
                op]() mutable -> std::expected<Json, ToolError> {
        auto out = op(*computer, in);
        if (!out) {
            auto error = std::move(out).error();
            // Without a hub the error goes back just as the operation gave it. This still runs on
            // the pool, as part of the job.
            if (auto* hub = toolbox.permission_hub()) {
                error = hub->enrich(std::move(error));
            }
            return std::unexpected(std::move(error));
        }
        // The conversion to JSON is part of the job too, so a large result does not hold up the
        // coroutine's own thread.
        return norvo_tools::to_value(*out);
    };
    auto ran = co_await blocking(toolbox.blocking_executor(), std::move(job));
    co_return ran;
}

// Wraps a plain value as a success. `adapt` tests and dereferences what the operation returns, so
// an operation that cannot report an error needs this shape.
template <class T>
std::expected<T, ToolError> always(T v) {
    return v;
}

}  // namespace

bool is_computer_tool(std::string_view tool) {
    for (auto n : names) {
        if (n == tool) {
            return true;
        }
    }
    return false;
}

boost::asio::awaitable<Ran<Json>> computer_arm(Toolbox const& toolbox, std::string_view tool,
                                               std::string_view args, bool exec) {
    auto c = norvo_machine::computer::installed(toolbox);
    if (!c) {
        co_return std::unexpected(
            ToolError{ErrorCode::unknown_tool, "this machine has no screen or input backend"});
    }
    // Each branch awaits its own adapter so that the arguments' lifetime stays inside the call.
    if (tool == "screen_info") {
        co_return co_await adapt<tc::ScreenInfo>(
            toolbox, c, args, [](Computer& m, tc::ScreenInfo const&) { return m.screen_info(); });
    }
    if (tool == "screen_capture") {
        co_return co_await adapt<tc::ScreenCapture>(
            toolbox, c, args,
            [](Computer& m, tc::ScreenCapture const& in) { return m.screen_capture(in); });
    }
    if (tool == "window_list") {
        // `exec` is handed on to the operation as it came; nothing in this function refuses a call
        // because of it. Branches whose operation takes no such flag do not capture it.
        co_return co_await adapt<tc::WindowList>(
            toolbox, c, args,
            [exec](Computer& m, tc::WindowList const& in) { return m.window_list(in, exec); });
    }
    if (tool == "ui_snapshot") {
        co_return co_await adapt<tc::UiSnapshot>(
            toolbox, c, args,
            [](Computer& m, tc::UiSnapshot const& in) { return m.ui_snapshot(in); });
    }
    if (tool == "ui_wait") {
        co_return co_await adapt<tc::UiWait>(
            toolbox, c, args, [](Computer& m, tc::UiWait const& in) { return m.ui_wait(in); });
    }
    if (tool == "app_open") {
        co_return co_await adapt<tc::AppOpen>(
            toolbox, c, args,
            [exec](Computer& m, tc::AppOpen const& in) { return m.app_open(in, exec); });
    }
    if (tool == "ui_act") {
        co_return co_await adapt<tc::UiAct>(
            toolbox, c, args,
            [exec](Computer& m, tc::UiAct const& in) { return m.ui_act(in, exec); });
    }
    if (tool == "pointer_click") {
        co_return co_await adapt<tc::PointerClick>(
            toolbox, c, args,
            [exec](Computer& m, tc::PointerClick const& in) { return m.pointer_click(in, exec); });
    }
    if (tool == "pointer_move") {
        co_return co_await adapt<tc::PointerMove>(
            toolbox, c, args,
            [exec](Computer& m, tc::PointerMove const& in) { return m.pointer_move(in, exec); });
    }
    if (tool == "pointer_drag") {
        co_return co_await adapt<tc::PointerDrag>(
            toolbox, c, args,
            [exec](Computer& m, tc::PointerDrag const& in) { return m.pointer_drag(in, exec); });
    }
    if (tool == "pointer_scroll") {
        co_return co_await adapt<tc::PointerScroll>(
            toolbox, c, args, [exec](Computer& m, tc::PointerScroll const& in) {
                return m.pointer_scroll(in, exec);
            });
    }
    if (tool == "key_press") {
        co_return co_await adapt<tc::KeyPress>(
            toolbox, c, args,
            [exec](Computer& m, tc::KeyPress const& in) { return m.key_press(in, exec); });
    }
    if (tool == "text_type") {
        co_return co_await adapt<tc::TextType>(
            toolbox, c, args,
            [exec](Computer& m, tc::TextType const& in) { return m.text_type(in, exec); });
    }
    // No name is tested here: `control_release` and any name not matched above both end in this
    // branch. Callers must therefore ask `is_computer_tool` first.
    co_return co_await adapt<tc::ControlRelease>(
        toolbox, c, args,
        [](Computer& m, tc::ControlRelease const&) { return always(m.control_release()); });
}

}  // namespace norvo_machine::tools::computer
