#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

/// One-line exchanges over Unix stream sockets.
namespace norvo_app::shell::line_io {

/// SO_RCVTIMEO or SO_SNDTIMEO; false when it cannot be set.
bool set_receive_timeout(int fd, std::chrono::milliseconds timeout);
bool set_send_timeout(int fd, std::chrono::milliseconds timeout);

/// A connected stream socket to `path`, or nothing.
std::optional<norvo_platform::UniqueFd> connect(std::filesystem::path const& path);

/// Reads until a line feed, taking at most `limit` bytes; the bytes read (line feed included
/// when one came), or nothing when reading failed or timed out before any line feed.
std::optional<std::string> read_line(int fd, std::size_t limit);

/// Writes all of `text`; false on failure.
bool write(int fd, std::string_view text);

}  // namespace norvo_app::shell::line_io
