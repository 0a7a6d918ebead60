/*
 * Plays the client side of the control socket for tests, as raw bytes, frames or whole requests.
 * Every send ends in send_bytes, which loops until all bytes are written, and reads go through
 * read_text, which takes one frame off the stream. A failed connect, read or write is thrown as a
 * runtime_error, so a test stops at the call that failed; at_end turns such a throw into a plain
 * true.
 */
#include "raw_peer.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <vector>

#include "ipc/frame.hpp"
#include "json/parse.hpp"
#include "machine/control_transport/messages.hpp"

namespace norvo_machine::control_socket::testing {

namespace {

// Most significant byte first, as a frame's lengths are sent: 258 (0x0102) becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

}  // namespace

RawPeer RawPeer::connect(std::filesystem::path const& path) {
    auto s = control_transport::BlockingStream::connect(path);
    if (!s) {
        throw std::runtime_error("connect: " + s.error().message());
    }
    (void)s->set_read_timeout(std::chrono::seconds{20});
    return RawPeer(std::move(*s));
}

void RawPeer::send_bytes(std::string_view bytes) {
    auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));
    while (!span.empty()) {
        auto n = io_.write_some(span);
        // One write may take only part of the span. A count of zero is an error too, since the
        // loop would otherwise never end.
        if (!n || *n == 0) {
            throw std::runtime_error("write failed");
        }
        span = span.subspan(*n);
    }
}

void RawPeer::send_length(std::uint32_t length) {
    std::string head;
    put_u32(head, length);
    send_bytes(head);
}

void RawPeer::send_frame(std::string_view json, std::uint32_t blob) {
    // For {} with a blob of 3 the frame is 13 bytes: 00 00 00 02, the two of JSON, 00 00 00 03 and
    // three zeros.
    std::string frame;
    put_u32(frame, static_cast<std::uint32_t>(json.size()));
    frame += json;
    put_u32(frame, blob);
    frame.append(blob, '\0');
    send_bytes(frame);
}

void RawPeer::request(std::uint64_t id, std::string_view op, boost::json::value args) {
    send_frame(control_transport::encode(
        control_transport::Request{id, std::string(op), std::move(args)}));
}

boost::json::value RawPeer::hello() {
    request(1, "hello", boost::json::object{{"client", "test"}, {"protocol", 1}});
    return read();
}

std::optional<std::string> RawPeer::read_text() {
    auto frame = norvo_ipc::read_frame(io_);
    if (!frame) {
        throw std::runtime_error("read failed: " + frame.error().text);
    }
    if (!*frame) {
        return std::nullopt;
    }
    return std::move((*frame)->json);
}

boost::json::value RawPeer::read() {
    auto text = read_text();
    if (!text) {
        throw std::runtime_error("the server closed the stream");
    }
    auto v = norvo_json::parse(*text);
    if (!v) {
        throw std::runtime_error("not JSON: " + *text);
    }
    return *v;
}

boost::json::value RawPeer::read_answer() {
    for (;;) {
        auto v = read();
        // The id is not compared, so a test with several requests open must tell the answers apart
        // itself.
        if (v.is_object() && v.as_object().contains("id")) {
            return v;
        }
    }
}

bool RawPeer::at_end() {
    try {
        return !read_text().has_value();
    } catch (std::exception const&) {
        // A reset counts as the end too.
        return true;
    }
}

void RawPeer::close_write() { ::shutdown(io_.fd(), SHUT_WR); }

}  // namespace norvo_machine::control_socket::testing
