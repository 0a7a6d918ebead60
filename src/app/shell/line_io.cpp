/*
 * Carries one-line text exchanges over Unix stream sockets with blocking calls. No call sets a
 * timeout by itself: a caller that must not wait forever sets one first, and its expiry then looks
 * like any other failed read or write.
 */
#include "app/shell/line_io.hpp"

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/sys.hpp"

namespace norvo_app::shell::line_io {

namespace sys = norvo_platform::sys;

namespace {

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder below a second goes in as microseconds: 1500 ms gives 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

bool set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    return set_timeout(fd, SO_RCVTIMEO, timeout);
}

bool set_send_timeout(int fd, std::chrono::milliseconds timeout) {
    return set_timeout(fd, SO_SNDTIMEO, timeout);
}

std::optional<norvo_platform::UniqueFd> connect(std::filesystem::path const& path) {
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) {
        return std::nullopt;
    }
    if (!sys::connect_unix(fd->get(), path.native())) {
        return std::nullopt;
    }
    return std::move(*fd);
}

// Bytes received after the line feed are dropped with the buffer, so a connection serves for one
// line. Text cut short by end of stream, an error or the limit comes back without a line feed.
std::optional<std::string> read_line(int fd, std::size_t limit) {
    std::string out;
    std::array<char, 8192> buf{};
    while (out.size() < limit) {
        auto want = std::min(buf.size(), limit - out.size());
        auto n = ::recv(fd, buf.data(), want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        auto got = std::string_view(buf.data(), static_cast<std::size_t>(n));
        auto nl = got.find('\n');
        if (nl != got.npos) {
            out.append(got.substr(0, nl + 1));
            return out;
        }
        out.append(got);
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

bool write(int fd, std::string_view text) {
    while (!text.empty()) {
        // A send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer
        // a failed call instead of a SIGPIPE.
        auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace norvo_app::shell::line_io
