#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "ipc/io_error.hpp"

namespace norvo_ipc {

/// A source of bytes that the frame reader pulls from.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    /// Reads at most buf.size() bytes (buf is never empty); 0 means the stream has ended.
    virtual IoResult<std::size_t> read_some(std::span<std::byte> buf) = 0;
};

/// A sink of bytes that the frame writer pushes into.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    /// Writes at most bytes.size() bytes (never empty) and returns how many were taken; 0 means
    /// the sink accepts nothing more.
    virtual IoResult<std::size_t> write_some(std::span<std::byte const> bytes) = 0;
};

/// Waits until `fd` has input, at most `within` when given, as a read bounded by SO_RCVTIMEO
/// would, failing as that read fails ("read", EAGAIN) when the time passes first. The wait is
/// a poll for input: a read that waits in read(2) on a Unix socket is also woken each time the
/// peer takes what the socket sent, and finds nothing. A poll that failed leaves the read that
/// follows to tell what is wrong.
IoResult<void> wait_for_input(int fd, std::optional<std::chrono::nanoseconds> within);

/// Reads a descriptor it does not own (a socket, a pipe, a file).
class FdReader final : public ByteReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}

    /// A reader of a socket that sends requests and reads their answers: each read waits for
    /// input first (`wait_for_input`), at most `within`, the socket's receive time-out.
    static FdReader waiting(int fd, std::optional<std::chrono::nanoseconds> within) {
        FdReader r(fd);
        r.waiting_ = true;
        r.within_ = within;
        return r;
    }

    IoResult<std::size_t> read_some(std::span<std::byte> buf) override;

private:
    int fd_;
    bool waiting_ = false;
    std::optional<std::chrono::nanoseconds> within_{};
};

/// Writes a descriptor it does not own.
class FdWriter final : public ByteWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) {}

    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override;

private:
    int fd_;
};

/// Collects what is written in a growable buffer, for a frame that is sent later.
class BufferWriter final : public ByteWriter {
public:
    explicit BufferWriter(std::vector<std::byte>& out) : out_(out) {}

    IoResult<std::size_t> write_some(std::span<std::byte const> bytes) override;

private:
    std::vector<std::byte>& out_;
};

}  // namespace norvo_ipc
