#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "observe/field.hpp"
#include "observe/filter.hpp"
#include "observe/level.hpp"
#include "observe/sink.hpp"
#include "observe/span.hpp"

namespace norvo_observe {

/// The environment variable of filter directives.
inline constexpr char const* filter_variable = "NORVO_LOG";
/// The environment variable that chooses JSON lines.
inline constexpr char const* format_variable = "NORVO_LOG_FORMAT";

enum class Format { text, json };

/// JSON exactly when the value is "json" in any letter case (four characters, nothing around
/// them); text for anything else, absent included.
Format format_from(std::optional<std::string> const& value);

/// The variables the logging set-up reads, taken apart from the process so tests can give them.
struct Environment {
    std::optional<std::string> filter{};  // NORVO_LOG
    std::optional<std::string> format{};  // NORVO_LOG_FORMAT

    static Environment from_process();
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Config {
    Filter filter{};
    Format format = Format::text;
    bool colour = false;  // text lines only; JSON lines never carry escapes
    SinkPtr sink{};
    Clock clock{};  // empty: the system clock
};

/// Formats events and writes them whole, one line each, to its sink. Shared by all threads:
/// each event is formatted in a buffer of the calling thread and written under one lock, so
/// lines of different threads never interleave.
class Logger {
public:
    explicit Logger(Config config);

    bool enabled(Level level, std::string_view target) const {
        return config_.filter.enabled(level, target);
    }

    LevelFilter most_verbose() const { return most_verbose_; }

    /// Writes one event. The caller has checked enabled(): this formats unconditionally.
    void event(Level level, std::string_view target, std::string_view message,
               std::span<Field const> fields, detail::SpanData const* span = nullptr) const;

    Config const& config() const { return config_; }

private:
    Config config_;
    LevelFilter most_verbose_;
    mutable std::mutex write_mutex_;
};

}  // namespace norvo_observe
