#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/call_answer.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "tools/outcome.hpp"
#include "tools/read_args.hpp"

/// The dispatcher above the tool families: admission (gate, pause, permit), the table from tool
/// name to arm, the typed adapter and the call wrapper.
namespace norvo_machine::tools {

/// Wraps one call: journal begun, the run inside the span "call", the event "tool call", the
/// outcome's bytes, the journal's finished line. The run is gated, refused while paused or when
/// 8 calls hold permits, then routed to its arm; a run dropped (its coroutine cancelled) before
/// the arm finished answers `dropped`.
boost::asio::awaitable<CallAnswer> call_with(Toolbox toolbox, Cx cx, std::string tool,
                                             std::string author, std::vector<std::string> grants,
                                             std::string args);

/// "ok", or the wire name of the error's code.
std::string outcome_name(norvo_tools::Outcome const& outcome);

/// `args` decoded into `In` ("" and white space read as {}), or `bad_args` with the reader's
/// text. With `parsed` (what norvo_json::parse gave for `args`, not blank), the text is not read
/// again.
template <class In>
std::expected<In, norvo_tools::ToolError> typed_args(std::string_view args,
                                                     boost::json::value const* parsed) {
    auto in = parsed != nullptr ? norvo_tools::read_args<In>(args, *parsed)
                                : norvo_tools::read_args<In>(args);
    if (!in) {
        return std::unexpected(norvo_tools::ToolError::bad_args(in.error().message()));
    }
    return std::move(*in);
}

/// Decodes `args` into `In` as `typed_args` does, runs the arm and converts its output into a
/// JSON value with sorted keys. On a decoding failure the arm does not run.
template <class In, class Arm>
boost::asio::awaitable<Ran<boost::json::value>> typed(std::string_view args,
                                                      boost::json::value const* parsed, Arm arm) {
    auto in = typed_args<In>(args, parsed);
    if (!in) {
        co_return std::unexpected(std::move(in).error());
    }
    auto pending = arm(std::move(*in));
    auto out = co_await std::move(pending);
    if (!out) {
        co_return std::nullopt;
    }
    if (!*out) {
        co_return std::unexpected(std::move(*out).error());
    }
    co_return norvo_tools::to_value(**out);
}

}  // namespace norvo_machine::tools
