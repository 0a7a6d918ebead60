/*
 * Plays the client end of the helper's socket, building frames by hand so that tests can also send
 * broken ones. A frame is a 32-bit JSON length, the JSON, a 32-bit attachment size and the
 * attachment bytes. Everything sent goes through send_bytes, while answers are read with the ipc
 * frame reader.
 */
#include "eye-macos/tests/support/peer.hpp"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

#include "ipc/byte_stream.hpp"
#include "platform/sys.hpp"

namespace norvo_eye_macos::testing {

namespace sys = norvo_platform::sys;

// On failure the peer holds an empty descriptor; nothing is thrown.
Peer Peer::connect(std::filesystem::path const& path) {
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd || !sys::connect_unix(fd->get(), path.native())) {
        return Peer(norvo_platform::UniqueFd{});
    }
    return Peer(std::move(*fd));
}

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    // Highest byte first: 16,777,217 goes out as 01 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(v >> shift));
    }
}

}  // namespace

// A json_length that differs from the real size makes a broken frame. The attachment bytes are
// left for the caller to send.
void Peer::send_head(std::string_view json, std::uint32_t attachment_size,
                     std::optional<std::uint32_t> json_length) {
    std::string out;
    put_u32(out, json_length.value_or(static_cast<std::uint32_t>(json.size())));
    out += json;
    put_u32(out, attachment_size);
    send_bytes(std::as_bytes(std::span(out)));
}

void Peer::send_together(std::initializer_list<std::string_view> jsons) {
    std::string out;
    for (auto json : jsons) {
        put_u32(out, static_cast<std::uint32_t>(json.size()));
        out += json;
        put_u32(out, 0);
    }
    send_bytes(std::as_bytes(std::span(out)));
}

void Peer::send_bytes(std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed socket into an error instead of a SIGPIPE that would end the
        // test process. send may take only part, hence the loop.
        auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("peer: send failed");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

std::optional<norvo_ipc::RawFrame> Peer::receive() {
    norvo_ipc::FdReader in(fd_.get());
    auto frame = norvo_ipc::read_frame(in);
    if (!frame && frame.error().os_code == ECONNRESET) {
        return std::nullopt;  // the helper closed with bytes of ours unread
    }
    if (!frame) {
        throw std::runtime_error("peer: " + frame.error().text);
    }
    // An orderly end of the stream gives an empty optional, which receive_json reports as "EOF".
    return std::move(*frame);
}

std::string Peer::receive_json() {
    auto frame = receive();
    return frame ? frame->json : "EOF";
}

void Peer::close_write() { (void)::shutdown(fd_.get(), SHUT_WR); }

}  // namespace norvo_eye_macos::testing
