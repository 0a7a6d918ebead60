// Requests to the desktop helper: any text reads as a request or the reader's failure; a request
// read is written again as the client writes it, reads back the same, and is handled on a
// recording backend without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "computer/helper_proto.hpp"
#include "computer/tests/support/fake_backend.hpp"
#include "eye-macos/request.hpp"
#include "eye-macos/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace proto = norvo_computer::helper::proto;
    namespace server = norvo_computer::helper::server;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto r = server::read_request(text);
    if (!r) {
        return 0;
    }
    auto written = proto::write_request(*r);
    auto again = server::read_request(written);
    if (!again || proto::write_request(*again) != written) {
        std::abort();
    }
    norvo_computer::testing::FakeBackend backend;
    backend.frame = [](std::size_t) { return norvo_computer::backend::CaptureFrame{}; };
    auto handled = server::handle(backend, *r, "v");
    (void)proto::write_response(handled.response);
    return 0;
}
