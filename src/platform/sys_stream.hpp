#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

/// Single writes, descriptor pairs and terminal checks, beside the calls of sys.hpp.
namespace norvo_platform::sys {

/// One write(2) of up to bytes.size() bytes, retried on EINTR. Returns how many were taken,
/// which may be fewer than offered (and 0 when the descriptor accepts nothing).
Result<std::size_t> write(int fd, std::span<std::byte const> bytes);

/// Waits until `fd` has something to read, its peer hung up or it failed (poll(2) for input),
/// at most `within` when one is given; a signal does not end the wait early. True when it is
/// ready, false when the time passed first. Unlike a blocking read, the wait is not woken when a
/// socket's writer gets room: a reader of a Unix socket would wake each time its peer took what
/// it had sent, and find nothing.
Result<bool> wait_readable(int fd, std::optional<std::chrono::nanoseconds> within);

/// A connected pair of sockets (socketpair(2)), both close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> socketpair(int domain, int type, int protocol = 0);

/// A pipe (pipe2(2)) as its read end and its write end, both close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> pipe();

/// Whether the descriptor refers to a terminal. Any failure reads as "no".
bool isatty(int fd);

/// The width in columns of the terminal the descriptor refers to (TIOCGWINSZ), or nothing when
/// it is not a terminal or the terminal does not know its width.
std::optional<std::size_t> terminal_columns(int fd);

}  // namespace norvo_platform::sys
