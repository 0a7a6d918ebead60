#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "machine/control_transport/blocking_stream.hpp"

namespace norvo_machine::control_socket::testing {

/// A control-socket peer that speaks frames byte by byte, for tests of what the server does
/// with well-formed and broken input.
class RawPeer {
public:
    /// Connects to `path`; reads wait at most 20 s, so a broken server fails the test rather
    /// than hanging it.
    static RawPeer connect(std::filesystem::path const& path);

    /// A frame with `json` and an attachment length of `blob` (whose bytes follow as zeros).
    void send_frame(std::string_view json, std::uint32_t blob = 0);
    /// Only the frame's head: the announced JSON length.
    void send_length(std::uint32_t length);
    void send_bytes(std::string_view bytes);
    /// {"id":id,"op":op,"args":args}
    void request(std::uint64_t id, std::string_view op, boost::json::value args = nullptr);
    /// hello with protocol 1; returns its answer.
    boost::json::value hello();

    /// The next frame's JSON text; nothing at the end of the stream.
    std::optional<std::string> read_text();
    /// The next frame's JSON; fails the test at the end of the stream.
    boost::json::value read();
    /// Reads until an answer (a frame with "id") arrives; events before it are skipped.
    boost::json::value read_answer();
    /// Whether the server closed the stream (reads the end, failing on any frame).
    bool at_end();

    void close_write();

    control_transport::BlockingStream& stream() { return io_; }

private:
    explicit RawPeer(control_transport::BlockingStream io) : io_(std::move(io)) {}

    control_transport::BlockingStream io_;
};

}  // namespace norvo_machine::control_socket::testing
