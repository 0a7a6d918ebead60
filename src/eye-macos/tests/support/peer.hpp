#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/frame.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_eye_macos::testing {

/// A test's end of a helper connection: raw bytes out, frames in.
class Peer {
public:
    explicit Peer(norvo_platform::UniqueFd fd) : fd_(std::move(fd)) {}

    /// A peer connected to the socket at `path`; an empty fd when nothing listens.
    static Peer connect(std::filesystem::path const& path);

    int fd() const { return fd_.get(); }

    /// Writes a frame's head: the JSON length, the JSON, the attachment length.
    void send_head(std::string_view json, std::uint32_t attachment_size = 0,
                   std::optional<std::uint32_t> json_length = std::nullopt);
    void send_bytes(std::span<std::byte const> bytes);

    void send(std::string_view json) { send_head(json); }

    /// Writes whole frames without attachments in one write, so that all of them wait in the
    /// socket before the other side reads the first.
    void send_together(std::initializer_list<std::string_view> jsons);

    /// The next frame, or nullopt at the end of the stream.
    std::optional<norvo_ipc::RawFrame> receive();
    /// The next frame's JSON text; "EOF" at the end of the stream.
    std::string receive_json();

    void close_write();

private:
    norvo_platform::UniqueFd fd_;
};

}  // namespace norvo_eye_macos::testing
