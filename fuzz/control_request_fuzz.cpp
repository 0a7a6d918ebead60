// Bytes a control client could send: frames through the request reader's limits, each read as a
// Request, then the greeting and, once greeted, subscriptions.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/frame.hpp"
#include "machine/control_socket/greet.hpp"

namespace {

class MemoryReader final : public norvo_ipc::ByteReader {
public:
    MemoryReader(std::uint8_t const* data, std::size_t size) : data_(data), size_(size) {}

    norvo_ipc::IoResult<std::size_t> read_some(std::span<std::byte> buf) override {
        // Short reads, as a socket gives them.
        std::size_t n = std::min({buf.size(), size_, std::size_t{7}});
        std::memcpy(buf.data(), data_, n);
        data_ += n;
        size_ -= n;
        return n;
    }

private:
    std::uint8_t const* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace norvo_machine;
    MemoryReader in(data, size);
    norvo_ipc::FrameLimits limits{1'048'576, 0, "request"};
    bool hello_done = false;
    control_socket::Topics topics;
    control_transport::PeerFacts peer;
    boost::json::object hello{{"protocol", 1}};
    for (int frames = 0; frames < 64; ++frames) {
        auto frame = norvo_ipc::read_frame(in, limits);
        if (!frame || !*frame) {
            break;
        }
        auto request = norvo_json::decode<control_transport::Request>((*frame)->json);
        if (!request) {
            break;
        }
        if (!hello_done) {
            auto g = control_socket::greet(hello, peer, *request, hello_done);
            (void)control_transport::encode(g.answer);
            if (g.close) {
                break;
            }
        } else if (request->op == "subscribe") {
            auto before = topics;
            auto r = control_socket::subscribe(request->args, topics);
            if (!r && topics != before) {
                __builtin_trap();  // a refused subscription must leave the topics
            }
            (void)control_socket::wants(topics, control_transport::Event::topic_of(request->op));
        }
    }
    return 0;
}
