/*
 * Builds the errors a local tool call can end with, each pairing a kind to branch on with a
 * finished text to show. A failed run first becomes a RunError, which CallError::run then wraps.
 */
#include "local-tool/call_error.hpp"

#include <fmt/format.h>

namespace norvo_local_tool {

namespace run {

RunError RunError::input(std::string_view pointer, std::string_view message) {
    return {RunErrorKind::input, fmt::format("{}: {}", pointer, message)};
}

RunError RunError::start(std::string_view program, std::string_view error) {
    return {RunErrorKind::start, fmt::format("starting {}: {}", program, error)};
}

// The text is taken over as it is, with no prefix, so it has to make sense alone.
RunError RunError::io(std::string error) { return {RunErrorKind::io, std::move(error)}; }

RunError RunError::timeout(std::chrono::seconds limit) {
    return {RunErrorKind::timeout, fmt::format("no answer within {}s", limit.count())};
}

// An empty code means a signal ended the program. Code 2 with "bad" gives "exited with status 2:
// bad". The stderr text is appended whole, so any shortening happens before this call.
RunError RunError::exit(std::optional<int> code, std::string_view stderr_start) {
    auto shown =
        code ? fmt::format("exited with status {}", *code) : std::string("was ended by a signal");
    return {RunErrorKind::exit, fmt::format("{}: {}", shown, stderr_start)};
}

RunError RunError::answer(std::string_view what) {
    return {RunErrorKind::answer, fmt::format("the answer {}", what)};
}

RunError RunError::too_long(std::uint64_t limit) {
    return {RunErrorKind::too_long, fmt::format("the answer is longer than {} bytes", limit)};
}

}  // namespace run

namespace registry {

CallError CallError::no_tool(std::string_view name) {
    return {CallErrorKind::no_tool, fmt::format("no local tool {} on this machine", name)};
}

CallError CallError::changed(std::string_view name, lock::Changed const& why) {
    return {CallErrorKind::changed,
            fmt::format("{}: {}; the owner approves it again on the machine", name, why.message())};
}

CallError CallError::pins(std::string_view name, pin::PinError const& error) {
    return {CallErrorKind::pins, fmt::format("{}: {}", name, error.message())};
}

CallError CallError::busy(std::string_view name) {
    return {CallErrorKind::busy,
            fmt::format("{} is already running as many times as it allows", name)};
}

CallError CallError::run(run::RunError error) {
    // The text is copied before error is moved into run_error; both the outer text and the kept
    // RunError need it.
    auto text = error.text;
    return {CallErrorKind::run, std::move(text), std::move(error)};
}

}  // namespace registry

}  // namespace norvo_local_tool
