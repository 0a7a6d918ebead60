#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "observe/field.hpp"
#include "observe/level.hpp"
#include "observe/span.hpp"

/// The two line formats of events.
namespace norvo_observe::detail {

struct EventView {
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string_view target;
    std::string_view message;
    std::span<Field const> fields;
    SpanData const* span = nullptr;  // innermost, or null
};

/// UTC in RFC 3339 form with six fractional digits: "2024-05-06T07:08:09.123456Z".
std::string timestamp_text(std::chrono::system_clock::time_point time);

/// Appends "{time} {LEVEL} {spans}{target}: {message} {name}={value}...\n", with ANSI colour
/// when `colour` is set.
void append_text_line(std::string& out, EventView const& event, bool colour);

/// Appends one compact JSON object and a newline.
void append_json_line(std::string& out, EventView const& event);

}  // namespace norvo_observe::detail
