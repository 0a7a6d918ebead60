// Bytes a control server could answer with, read by the client's greeting and one call.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/control_client/client.hpp"
#include "platform/sys.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_machine;
    // The whole input must fit in the socket's buffer, since nobody reads while it is written.
    if (size > 64 * 1024) {
        return 0;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    int buf = 256 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    std::size_t off = 0;
    while (off < size) {
        auto n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    // Keep the server end open for writing requests, but tell the client no more comes.
    ::shutdown(fds[1], SHUT_WR);
    control_transport::BlockingStream stream{norvo_platform::UniqueFd(fds[0])};
    auto client = control_client::Client::greet(std::move(stream), "fuzz");
    if (client) {
        (void)client->call("status.get", nullptr);
        (void)client->read_raw();
    }
    ::close(fds[1]);
    return 0;
}
