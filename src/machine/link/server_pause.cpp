#include "machine/link/server_pause.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

#include "observe/log.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "norvo_machine::link";

// Creates or replaces the pause file's content in place; empty, or "{path}: {error}".
std::string write_pause_file(std::filesystem::path const& path, std::uint64_t unix_seconds) {
    auto text = fmt::format("paused by {} at {}\n", "the server", unix_seconds);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        std::size_t done = 0;
        while (done < text.size()) {
            auto n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    if (err != 0) {
        return fmt::format("{}: {}", path.native(), std::generic_category().message(err));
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
