#pragma once

#include <string_view>

#include "observe/logger.hpp"

namespace norvo_observe {

/// What init_with takes from the process, given apart so tests can choose it.
struct InitOptions {
    Environment environment{};
    bool terminal = false;  // whether the sink is a terminal, for colour
    SinkPtr sink{};
    Clock clock{};
};

/// Installs the process-wide logging: events to standard error, filtered by NORVO_LOG (or by
/// `default_directives` when it is absent or does not parse), as JSON lines when
/// NORVO_LOG_FORMAT is "json" in any letter case and as text lines otherwise, coloured when
/// standard error is a terminal. Then logs "start" at debug level with `binary`, `version` and
/// `pid`. Never fails: when logging is installed already, the call changes nothing.
void init_with(std::string_view binary, std::string_view version,
               std::string_view default_directives);

/// The same on `fd` in place of standard error: coloured exactly when `fd` is a terminal.
void init_on(int fd, std::string_view binary, std::string_view version,
             std::string_view default_directives);

/// The same with the environment, terminal check, sink and clock given.
void init_with(std::string_view binary, std::string_view version,
               std::string_view default_directives, InitOptions options);

}  // namespace norvo_observe
