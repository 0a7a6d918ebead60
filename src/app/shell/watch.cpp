/*
 * Polls the machine for its status and posts the result to the app's loop, and restarts the
 * machine service on request. `run_poller` drives `poll` by counting ticks and looks at the
 * terminate flag after each sleep; the queue is its way to the loop. `sleep_through` has the
 * signature of the poller's `sleep` part.
 */
#include "app/shell/watch.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <time.h>

#include <boost/json/object.hpp>

#include "app/host/machine_service.hpp"
#include "local-api/answer.hpp"

namespace norvo_app::shell::watch {

namespace host = norvo_app_host;
using norvo_local_api::answer::machine::StatusGet;

loop::Status poll(PollerParts const& parts) {
    auto answer = parts.ask();
    if (!answer) {
        return std::nullopt;
    }
    auto status = norvo_local_api::read_answer<StatusGet>("status.get", *answer);
    if (!status) {
        return std::nullopt;
    }
    // The tracker decides the verdict, merges the granted list and writes the file outside
    // its lock, only when the record changed.
    parts.tracker->observe(status->permissions);
    return std::move(*status);
}

void run_poller(PollerParts parts) {
    auto quit = [&] { parts.queue->push(host::Ev{host::ev::Quit{}}); };
    if (parts.term.load()) {
        quit();
        return;
    }
    for (std::uint64_t n = 0;; ++n) {
        // With 200 ms ticks, polls fall at n = 0, 10, 20, at least 2 s apart. A failed poll is
        // pushed too, as an empty status, so the loop learns that no status came.
        if (n % ticks_per_poll == 0) {
            if (!parts.queue->push(host::Ev{host::ev::Status{poll(parts)}})) {
                return;
            }
        }
        parts.sleep(tick);
        if (parts.term.load()) {
            quit();
            return;
        }
    }
}

void sleep_through(std::chrono::milliseconds d) {
    // 1500 ms become 1 s and 500,000,000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    timespec left{static_cast<time_t>(d.count() / 1000),
                  static_cast<long>((d.count() % 1000) * 1'000'000)};
    // nanosleep writes the unslept time back into `left`, so a retry sleeps only the rest.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void restart_machine(norvo_lifecycle::setup::CommandRunner const& commands,
                     std::string const& label, std::ostream& err) {
    if (!host::machine_service::running(commands)) {
        return;
    }
    auto kicked = host::machine_service::kickstart(commands);
    if (!kicked) {
        err << fmt::format("norvo-app: restart of {}: {}\n", label, kicked.error());
    } else if (*kicked) {
        err << fmt::format("norvo-app: restarted {} on the new program\n", label);
    } else {
        err << fmt::format(
            "norvo-app: {} did not restart; it uses the new program at its next "
            "start\n",
            label);
    }
    err << std::flush;
}

}  // namespace norvo_app::shell::watch
