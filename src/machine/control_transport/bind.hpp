#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/io_error.hpp"
#include "ipc/publish.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::control_transport {

using Listener = boost::asio::local::stream_protocol::acceptor;

/// The file steps of publishing that tests replace to fail on purpose.
using BindSteps = norvo_ipc::local::PublishSteps;

/// Publishes a listening socket at `path` (norvo_ipc::local::publish): its folder is made private
/// (0700) and must not be a symbolic link, a path where a program still listens is refused
/// ("another program already listens on {}"), the socket is bound under a temporary name, set to
/// 0600 and renamed over `path`, which replaces a stale socket or file in one step. Paths over 100
/// bytes are refused
/// ("socket path is too long for a Unix socket: {}"). A failure after the bind removes the
/// temporary socket.
norvo_ipc::IoResult<Listener> bind(std::filesystem::path const& path,
                                   boost::asio::any_io_executor executor);
norvo_ipc::IoResult<Listener> bind(std::filesystem::path const& path,
                                   boost::asio::any_io_executor executor, BindSteps& steps);

}  // namespace norvo_machine::control_transport
