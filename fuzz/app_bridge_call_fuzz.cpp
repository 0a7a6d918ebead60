// Bytes the machine's control service could answer with, read by the app's shared control
// client through its greeting, one call and its one retry on a new connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "app/host/bridge.hpp"

namespace {

// Each connection gets the whole input, then the end of the stream; what the client sends is
// read and dropped.
void serve(int listener, std::uint8_t const* data, std::size_t size) {
    for (int round = 0; round < 2; ++round) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        for (std::size_t off = 0; off < size;) {
            auto n = ::send(c, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        char sink[4096];
        while (::read(c, sink, sizeof sink) > 0) {
        }
        ::close(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static std::string const path = "/tmp/nvf-bridge-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0) {
        std::abort();
    }
    std::thread server(serve, listener, data, size);
    {
        norvo_app_host::bridge::Control control(path, {.receive = std::chrono::milliseconds(500),
                                                       .send = std::chrono::milliseconds(500)});
        auto r = control.call("config.get", boost::json::object{});
        if (!r) {
            (void)std::move(r).error().to_ipc_error();
        }
    }
    // Wakes a server still waiting for a second connection.
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    return 0;
}
