/*
 * Reads the logging variables, settles the logger's configuration and writes each event as one
 * line. The constructor supplies a clock when none is given and turns colour off for JSON, so
 * event can call the clock unchecked. The lock is taken only for the write, so threads format
 * their lines in parallel.
 */
#include "observe/logger.hpp"

#include <cstdlib>

#include "observe/detail/line.hpp"

namespace norvo_observe {

namespace {

std::optional<std::string> variable(char const* name) {
    char const* v = std::getenv(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    // Copied, because a later setenv may change the storage getenv points to.
    return std::string(v);
}

}  // namespace

Format format_from(std::optional<std::string> const& value) {
    if (!value || value->size() != 4) {
        return Format::text;
    }
    constexpr std::string_view json = "json";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        // Folds only ASCII letters, so the locale has no say in what counts as "json".
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != json[i]) {
            return Format::text;
        }
    }
    return Format::json;
}

Environment Environment::from_process() {
    return Environment{variable(filter_variable), variable(format_variable)};
}

// config_ is declared before most_verbose_ and so is initialised first; the filter must be read
// from config_, as the parameter has been moved from by then.
Logger::Logger(Config config)
    : config_(std::move(config)), most_verbose_(config_.filter.most_verbose()) {
    if (!config_.clock) {
        config_.clock = [] { return std::chrono::system_clock::now(); };
    }
    if (config_.format == Format::json) {
        config_.colour = false;
    }
}

void Logger::event(Level level, std::string_view target, std::string_view message,
                   std::span<Field const> fields, detail::SpanData const* span) const {
    // One buffer per thread, kept between events so that logging does not allocate each time.
    thread_local std::string buffer;
    buffer.clear();
    detail::EventView view{config_.clock(), level, target, message, fields, span};
    if (config_.format == Format::json) {
        detail::append_json_line(buffer, view);
    } else {
        detail::append_text_line(buffer, view, config_.colour);
    }
    if (config_.sink) {
        std::lock_guard lock(write_mutex_);
        config_.sink->write(buffer);
    }
}

}  // namespace norvo_observe
