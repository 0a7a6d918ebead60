/*
 * Keeps the process-wide logger in an atomic pointer and hands events to it. The event macros
 * first compare the level with most_verbose, then ask the logger's filter through enabled_slow,
 * and only then call emit or emit_in.
 */
#include "observe/log.hpp"

namespace norvo_observe {

namespace {

std::atomic<Logger const*> current_logger{nullptr};

}  // namespace

bool install(std::unique_ptr<Logger> logger) {
    Logger const* expected = nullptr;
    // Succeeds only while the pointer is null. For a later caller it fails, and the unique_ptr
    // frees the refused logger on return.
    if (!current_logger.compare_exchange_strong(expected, logger.get(),
                                                std::memory_order_acq_rel)) {
        return false;
    }
    auto most = static_cast<std::uint8_t>(logger->most_verbose());
    // Kept for the life of the process: other threads may log through it at any moment.
    (void)logger.release();
    // Relaxed is enough: a thread that sees this level but not yet the pointer gets null from
    // installed() and drops the event.
    detail::most_verbose.store(most, std::memory_order_relaxed);
    return true;
}

Logger const* installed() { return current_logger.load(std::memory_order_acquire); }

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
    auto const* logger = installed();
    return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    emit_in(Span::current(), level, target, message, fields);
}

void emit_in(Span const& span, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
    if (auto const* logger = installed()) {
        logger->event(level, target, message, std::span(fields.begin(), fields.size()),
                      span.data());
    }
}

void reset_for_test() {
    detail::most_verbose.store(static_cast<std::uint8_t>(LevelFilter::off));
    delete current_logger.exchange(nullptr);
}

}  // namespace detail

}  // namespace norvo_observe
