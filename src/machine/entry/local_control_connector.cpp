#include <cerrno>
#include <sys/socket.h>

#include "machine/entry/control_client.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::entry {

namespace {

namespace sys = norvo_platform::sys;

class LocalConnector final : public ControlConnector {
public:
    CallResult<ControlConnectionPtr> connect(std::filesystem::path const& socket,
                                             std::string_view) const override {
        auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!fd) {
            return std::unexpected(
                CallError{.kind = CallError::Kind::io, .message = fd.error().message()});
        }
        if (auto connected = sys::connect_unix(fd->get(), socket.native()); !connected) {
            int const code = connected.error().code;
            bool const absent = code == ENOENT || code == ECONNREFUSED;
            return std::unexpected(
                CallError{.kind = absent ? CallError::Kind::not_running : CallError::Kind::io,
                          .message = connected.error().message()});
        }
        return std::unexpected(
            CallError{.kind = CallError::Kind::io,
                      .message = "the control client is not built into this program yet"});
    }
};

}  // namespace

ControlConnector const& local_control_connector() {
    static LocalConnector const connector;
    return connector;
}

}  // namespace norvo_machine::entry
