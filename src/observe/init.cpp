/*
 * Sets up process-wide logging in steps: standard error is passed on as a descriptor, the
 * descriptor becomes a set of options, and these become the logger's configuration.
 */
#include "observe/init.hpp"

#include <unistd.h>

#include "observe/log.hpp"
#include "platform/sys.hpp"
#include "platform/sys_stream.hpp"

namespace norvo_observe {

namespace sys = norvo_platform::sys;

void init_with(std::string_view binary, std::string_view version,
               std::string_view default_directives) {
    init_on(STDERR_FILENO, binary, version, default_directives);
}

void init_on(int fd, std::string_view binary, std::string_view version,
             std::string_view default_directives) {
    // Returns before the environment is read or a sink is built; the install below still has the
    // final say.
    if (installed() != nullptr) {
        return;
    }
    init_with(
        binary, version, default_directives,
        InitOptions{Environment::from_process(), sys::isatty(fd), std::make_unique<FdSink>(fd)});
}

void init_with(std::string_view binary, std::string_view version,
               std::string_view default_directives, InitOptions options) {
    Config config;
    config.filter = Filter::choose(options.environment.filter, default_directives);
    config.format = format_from(options.environment.format);
    // Colour is for text lines only, so JSON lines stay plain even on a terminal.
    config.colour = options.terminal && config.format == Format::text;
    config.sink = std::move(options.sink);
    config.clock = std::move(options.clock);
    // Only the call whose logger was installed goes on to log the start event, which passes
    // through the filter chosen above.
    if (!install(std::make_unique<Logger>(std::move(config)))) {
        return;
    }
    NORVO_DEBUG("norvo_observe", "start", {"binary", binary}, {"version", version},
                {"pid", static_cast<std::uint32_t>(sys::getpid())});
}

}  // namespace norvo_observe
