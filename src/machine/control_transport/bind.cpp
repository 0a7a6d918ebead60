/*
 * Turns a socket path into an asio acceptor: publish does the file work and yields a descriptor,
 * which an acceptor on the given executor then takes over. The overload without steps runs the
 * same path with default ones, and a failure of either stage comes back as an IoError.
 */
#include "machine/control_transport/bind.hpp"

namespace norvo_machine::control_transport {

using norvo_ipc::IoError;
using norvo_ipc::IoErrorKind;

norvo_ipc::IoResult<Listener> bind(std::filesystem::path const& path,
                                   boost::asio::any_io_executor executor) {
    BindSteps steps;
    return bind(path, std::move(executor), steps);
}

norvo_ipc::IoResult<Listener> bind(std::filesystem::path const& path,
                                   boost::asio::any_io_executor executor, BindSteps& steps) {
    auto fd = norvo_ipc::local::publish(path, steps);
    if (!fd) {
        return std::unexpected(std::move(fd).error());
    }
    Listener listener(executor);
    boost::system::error_code ec;
    listener.assign(boost::asio::local::stream_protocol(), fd->release(), ec);
    if (ec) {
        return std::unexpected(IoError{IoErrorKind::os, ec.message(), ec.value()});
    }
    return listener;
}

}  // namespace norvo_machine::control_transport
