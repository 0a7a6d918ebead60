#include "machine/link/server_pause.hpp"

#include <fmt/format.h>

#include "observe/log.hpp"
#include "platform/replace_file.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "norvo_machine::link";

// Replaces the pause file whole, so that a link planted at its name is replaced rather than
// written through; empty, or the sentence of the failure. A marker that is in place but not
// flushed still pauses.
std::string write_pause_file(std::filesystem::path const& path, std::uint64_t unix_seconds) {
    auto text = fmt::format("paused by {} at {}\n", "the server", unix_seconds);
    auto written = norvo_platform::replace_file(path, text);
    if (!written && !written.error().in_place()) {
        return written.error().message();
    }
    return {};
}

}  // namespace

net::awaitable<void> pause_by_server(LinkControlPtr control, std::uint64_t unix_seconds) {
    if (control->is_paused()) {
        co_return;
    }
    auto const path = control->pause_file();
    if (auto written = write_pause_file(path, unix_seconds); !written.empty()) {
        NORVO_WARN(target, "pause asked by the server failed", {"error", written});
        co_return;
    }
    co_await control->release_computer();
    control->pause_changed(true);
    co_await control->publish();
    control->read_control_state();
}

void pause_from_server(LinkControlPtr const& control, Live& live, JoinSet& joins) {
    if (!control) {
        NORVO_INFO(target,
                   "the server asked for a pause; this program has no control side, ignored");
        return;
    }
    NORVO_INFO(target, "paused by the server, on its owner's word");
    joins.spawn(live.pool, pause_by_server(control, live.services.clock.unix_seconds()));
}

}  // namespace norvo_machine::link
