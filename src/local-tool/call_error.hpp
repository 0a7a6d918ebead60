#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "local-tool/lock.hpp"
#include "local-tool/pin.hpp"

/// How a call of a local tool ends: its result, or why it failed. The run itself is not part of
/// this library yet; these are the values it hands back.
namespace norvo_local_tool {

namespace run {

enum class RunErrorKind { input, start, io, timeout, exit, answer, too_long };

/// Why a run failed, with its text.
struct RunError {
    RunErrorKind kind;
    std::string text;

    /// "{pointer}: {message}" for arguments the input schema refuses.
    static RunError input(std::string_view pointer, std::string_view message);
    /// "starting {program}: {error}"
    static RunError start(std::string_view program, std::string_view error);
    static RunError io(std::string error);
    /// "no answer within {n}s"
    static RunError timeout(std::chrono::seconds limit);
    /// "exited with Some(n): {stderr}" or "exited with None: {stderr}"
    static RunError exit(std::optional<int> code, std::string_view stderr_start);
    /// "the answer {what}"
    static RunError answer(std::string_view what);
    /// "the answer is longer than {n} bytes"
    static RunError too_long(std::uint64_t limit);

    std::string const& message() const { return text; }
};

/// What a tool without an output schema printed.
struct RawOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;
    bool truncated = false;
};

}  // namespace run

namespace registry {

enum class CallErrorKind { no_tool, changed, pins, busy, run };

/// Why a call of a local tool failed.
struct CallError {
    CallErrorKind kind;
    std::string text;
    std::optional<run::RunError> run_error{};

    /// "no local tool {} on this machine"
    static CallError no_tool(std::string_view name);
    /// "{}: {}; the owner approves it again on the machine"
    static CallError changed(std::string_view name, lock::Changed const& why);
    /// "{}: {}" with the pin error
    static CallError pins(std::string_view name, pin::PinError const& error);
    /// "{} is already running as many times as it allows"
    static CallError busy(std::string_view name);
    static CallError run(run::RunError error);

    std::string const& message() const { return text; }
};

/// The answer of a tool with an output schema, or the raw output of one without.
using CallResult = std::variant<boost::json::value, run::RawOutput>;

}  // namespace registry

}  // namespace norvo_local_tool
