/*
 * Gives the running app a private Unix socket that takes one short text line per connection and
 * sends back at most one line. publish_app_socket prepares the folder and the listening socket;
 * its descriptor then goes to run_app_socket, which accepts connections one by one.
 * serve_connection checks the peer, sets time limits and reads the line, and answer_request turns
 * it into a call on the sink and an answer text. Since connections are served in turn, one that
 * stalls delays those behind it.
 */
#include "app/shell/app_socket.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "app/shell/line_io.hpp"
#include "base/utf8.hpp"
#include "ipc/socket_path.hpp"
#include "platform/sys.hpp"
#include "platform/sys_random.hpp"

namespace norvo_app::shell {

namespace sys = norvo_platform::sys;

namespace {

// Counts the line feed, so at most 127 bytes of text fit before it.
constexpr std::size_t longest_line = 128;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) {
        s.remove_suffix(1);
    }
    return s;
}

std::string text_of(sys::Error const& e) { return e.message(); }

// The folder is opened without following a final link, so its mode lands on the folder itself.
std::expected<void, std::string> make_private_folder(std::filesystem::path const& dir) {
    if (auto made = sys::mkdir_all(dir, 0777); !made) {
        return std::unexpected(text_of(made.error()));
    }
    auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        // The failed open alone does not say clearly that a link was the cause, so lstat looks
        // again just to choose a helpful message.
        auto st = sys::lstat(dir);
        if (st && S_ISLNK(st->st_mode)) {
            return std::unexpected(fmt::format(
                "the socket folder {} is a symbolic link: use the real folder", dir.string()));
        }
        return std::unexpected(text_of(fd.error()));
    }
    // Setting the mode through the open descriptor applies it to the folder that was opened, even
    // if the path is changed meanwhile. It also tightens a folder that already existed.
    if (auto mode = sys::fchmod(fd->get(), 0700); !mode) {
        return std::unexpected(text_of(mode.error()));
    }
    return {};
}

// Asks the kernel who is at the other end. A failed or short answer counts as a refusal.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return false;
    }
    return cred.uid == sys::geteuid() || cred.uid == 0;
}

}  // namespace

std::expected<norvo_platform::UniqueFd, std::string> publish_app_socket(
    std::filesystem::path const& config) {
    auto path = config / "app.sock";
    if (auto ok = norvo_ipc::check_socket_path(path); !ok) {
        return std::unexpected(ok.error().text);
    }
    auto dir = path.parent_path();
    // Keeps the 0700 mode off the root folder: a config of "/" gives the folder "/", and an empty
    // config gives no folder at all.
    if (dir.empty() || dir == path.root_path()) {
        return std::unexpected(std::string("the socket has no folder"));
    }
    if (auto ok = make_private_folder(dir); !ok) {
        return std::unexpected(ok.error());
    }
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) {
        return std::unexpected(text_of(fd.error()));
    }
    // Bound under a random name, which bind never follows nor reuses, then moved into place.
    std::filesystem::path temp;
    for (int attempt = 1;; ++attempt) {
        std::array<std::byte, 6> raw{};
        if (auto got = sys::getentropy(raw); !got) {
            return std::unexpected(text_of(got.error()));
        }
        std::string name = ".s";
        for (auto b : raw) {
            name += fmt::format("{:02x}", static_cast<unsigned>(b));
        }
        temp = dir / name;
        // The temporary name is longer than app.sock, 14 characters against 8, so a path that
        // passed the first check must be checked again.
        if (auto ok = norvo_ipc::check_socket_path(temp); !ok) {
            return std::unexpected(ok.error().text);
        }
        auto bound = sys::bind_unix(fd->get(), temp.native());
        if (bound) {
            break;
        }
        // Only a name already in use is worth another random name, and the eighth such clash is
        // returned as an error.
        if (bound.error().code != EADDRINUSE || attempt == 8) {
            return std::unexpected(text_of(bound.error()));
        }
    }
    // The order matters: listening and mode 0600 come before the rename, so whoever finds app.sock
    // can connect at once and never meets wider permissions. The rename also takes over a socket
    // file left by an earlier run.
    auto placed = sys::listen(fd->get(), SOMAXCONN);
    if (placed) {
        placed = sys::chmod_no_follow(temp, 0600);
    }
    if (placed) {
        placed = sys::rename(temp, path);
    }
    if (!placed) {
        (void)sys::unlink(temp);
        return std::unexpected(text_of(placed.error()));
    }
    return std::move(*fd);
}

std::optional<std::string> answer_request(std::string_view line, AppSocketSink& sink) {
    // The line feed must be present, which refuses a line that was cut short.
    if (line.empty() || line.size() > longest_line || line.back() != '\n' ||
        !norvo_base::utf8::is_valid(line)) {
        return std::nullopt;
    }
    auto request = trim(line);
    if (request == "health-v1") {
        // Without a record the client gets no answer line, just the end of the connection.
        auto record = sink.health();
        if (!record) {
            return std::nullopt;
        }
        return encode_health(*record) + "\n";
    }
    if (request == "show") {
        (void)sink.show();
    } else if (request == "stage-rehearsal") {
        (void)sink.stage();
    } else if (request == "replace") {
        // serve_connection posts the quit once this answer is written.
        return std::string("replacing\n");
    }
    return std::string("ok\n");
}

// Leaves fd open; the caller owns and closes it.
void serve_connection(int fd, AppSocketSink& sink) {
    if (!peer_allowed(fd)) {
        return;
    }
    // Bounds the waits on a silent or slow client, which would otherwise hold up the accept loop.
    if (!line_io::set_receive_timeout(fd, std::chrono::seconds(2)) ||
        !line_io::set_send_timeout(fd, std::chrono::seconds(2))) {
        return;
    }
    // The extra byte does not widen what is accepted: answer_request refuses a line above 128
    // bytes.
    auto line = line_io::read_line(fd, longest_line + 1);
    if (!line) {
        return;
    }
    auto answer = answer_request(*line, sink);
    if (!answer) {
        return;
    }
    (void)line_io::write(fd, *answer);
    // Quitting comes after the write so that the client can read "replacing" before the app ends.
    // It is posted even if the write failed.
    if (*answer == "replacing\n") {
        (void)sink.quit();
    }
}

void run_app_socket(norvo_platform::UniqueFd listener, AppSocketSink& sink) {
    while (true) {
        int raw = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (raw < 0) {
            // Out of descriptors or memory: wait a little rather than spin on the error.
            if (errno != EINTR && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        // Owns the descriptor for one pass, so the connection closes before the next accept,
        // however serve_connection returned.
        norvo_platform::UniqueFd conn(raw);
        serve_connection(conn.get(), sink);
    }
}

}  // namespace norvo_app::shell
