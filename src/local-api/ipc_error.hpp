#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/error.hpp"
#include "local-api/detail/record.hpp"

namespace norvo_local_api {

/// The kinds of failure of a window call, written as their words.
enum class IpcCode : std::uint8_t {
    unknown_method,
    bad_args,
    failed,
    ask_refused,
    needs_presence,
    machine_down,
    unknown_tool,
    no_session,
    paused,
    not_installed,
    spawn_failed,
    bad_answer,
    timeout,
    no_app,
    other,
};

/// A refusal or failure of a window call. Read from the machine's error answers too: `code` is
/// required (a word outside the fifteen reads as `other`), a missing `message` is empty, a
/// missing or null `details` is none.
struct IpcError {
    IpcCode code = IpcCode::other;
    std::string message;
    std::optional<boost::json::value> details;

    bool operator==(IpcError const&) const = default;
};

/// The error of a machine answer that a reader refused:
/// "The machine answered {op} in a shape this app does not know ({reason}). Update norvo."
IpcError bad_answer(std::string_view operation, norvo_json::Error const& reason);

}  // namespace norvo_local_api

template <>
struct norvo_local_api::detail::Words<norvo_local_api::IpcCode> {
    static constexpr std::array<std::string_view, 15> words{
        "unknown_method", "bad_args",     "failed",     "ask_refused", "needs_presence",
        "machine_down",   "unknown_tool", "no_session", "paused",      "not_installed",
        "spawn_failed",   "bad_answer",   "timeout",    "no_app",      "other"};
    static constexpr auto catch_all = IpcCode::other;
};

template <>
struct norvo_local_api::detail::Record<norvo_local_api::IpcError> {
    using T = norvo_local_api::IpcError;
    static constexpr std::string_view name = "IpcError";
    static constexpr auto fields = std::tuple{
        field("code", &T::code, Presence::required),
        field("message", &T::message, Presence::defaulted),
        field("details", &T::details, Presence::optional),
    };
};
