#pragma once

#include <cstddef>
#include <filesystem>

#include "ipc/io_error.hpp"

namespace norvo_ipc {

/// Longest path, in bytes, that a socket of ours is bound or reached at. Below the kernel's own
/// limit on every platform we run on, so a path that passes fits in sockaddr_un everywhere.
inline constexpr std::size_t max_socket_path_bytes = 100;

/// Succeeds when `path` is at most max_socket_path_bytes long, else fails with invalid_input
/// "socket path is too long for a Unix socket: {path}" (bytes that are not UTF-8 shown as
/// replacement characters).
IoResult<void> check_socket_path(std::filesystem::path const& path);

}  // namespace norvo_ipc
