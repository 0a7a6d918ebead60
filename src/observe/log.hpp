#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "observe/field.hpp"
#include "observe/level.hpp"
#include "observe/logger.hpp"
#include "observe/span.hpp"

/// Logging an event:
///
///   NORVO_INFO("norvo_store", "opened", {"path", path.native()}, {"version", 3});
///
/// The target is the module path of the code that logs ("norvo_machine::tls"), the message a
/// short fixed text, and each field a name with a text, number or boolean. The arguments are
/// evaluated only when the filter in force lets the event through.
namespace norvo_observe {

/// Makes `logger` the process-wide one. Returns false, dropping it, when one is installed
/// already; the installed logger stays for the life of the process.
bool install(std::unique_ptr<Logger> logger);

/// The process-wide logger, or null before install.
Logger const* installed();

namespace detail {

// The installed logger's most verbose level, `off` before install: most events are rejected
// with this one load.
inline std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(LevelFilter::off)};

bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
void emit_in(Span const& span, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields);

/// Removes the installed logger. Tests only: no other thread may be logging.
void reset_for_test();

}  // namespace detail

/// Whether an event of `level` for `target` would be written.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) < detail::most_verbose.load(std::memory_order_relaxed)) {
        return false;
    }
    return detail::enabled_slow(level, target);
}

}  // namespace norvo_observe

/// Logs an event inside the current span of this thread.
#define NORVO_EVENT(level, target, message, ...)                                        \
    do {                                                                                \
        if (::norvo_observe::enabled((level), (target))) {                              \
            ::norvo_observe::detail::emit((level), (target), (message), {__VA_ARGS__}); \
        }                                                                               \
    } while (false)

/// Logs an event inside `span`, for coroutines that cannot enter one across co_await.
#define NORVO_EVENT_IN(span, level, target, message, ...)                                          \
    do {                                                                                           \
        if (::norvo_observe::enabled((level), (target))) {                                         \
            ::norvo_observe::detail::emit_in((span), (level), (target), (message), {__VA_ARGS__}); \
        }                                                                                          \
    } while (false)

#define NORVO_TRACE(target, ...) NORVO_EVENT(::norvo_observe::Level::trace, target, __VA_ARGS__)
#define NORVO_DEBUG(target, ...) NORVO_EVENT(::norvo_observe::Level::debug, target, __VA_ARGS__)
#define NORVO_INFO(target, ...) NORVO_EVENT(::norvo_observe::Level::info, target, __VA_ARGS__)
#define NORVO_WARN(target, ...) NORVO_EVENT(::norvo_observe::Level::warn, target, __VA_ARGS__)
#define NORVO_ERROR(target, ...) NORVO_EVENT(::norvo_observe::Level::error, target, __VA_ARGS__)
