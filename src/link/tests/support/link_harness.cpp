#include "link/tests/support/link_harness.hpp"

namespace norvo_link::testing {

using namespace norvo_wire;

std::expected<void, LinkError> LinkHarness::open(std::uint64_t stream, std::uint32_t window,
                                                 Purpose purpose) {
    return outbox->stream_control(
        envelope(StreamOpen{StreamId(stream), purpose, *WindowSize::of(window)}), std::nullopt);
}

std::expected<stream::Pending, LinkError> LinkHarness::admit(std::uint64_t stream,
                                                             std::uint32_t offered,
                                                             std::uint32_t granted) {
    return outbox->admit_stream(
        envelope(StreamOpen{StreamId(stream), Purpose::Http, *WindowSize::of(offered)}),
        *WindowSize::of(granted));
}

std::expected<void, LinkError> LinkHarness::reset(std::uint64_t stream, ResetCode code) {
    return outbox->stream_control(envelope(StreamReset{StreamId(stream), code}), std::nullopt);
}

std::expected<void, LinkError> LinkHarness::ack(std::uint64_t stream) {
    return outbox->stream_control(envelope(StreamResetAck{StreamId(stream)}), std::nullopt);
}

std::expected<void, LinkError> LinkHarness::credit(Channel channel, std::uint64_t consumed) {
    return outbox->stream_control(envelope(FlowCredit{channel, consumed}), std::nullopt);
}

std::expected<void, LinkError> LinkHarness::data(std::uint64_t stream, std::uint64_t seq,
                                                 std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> payload(size, fill);
    auto bytes = frame::Header{frame::KIND_DATA, 1, stream, seq}.encode(payload);
    return outbox->receive_binary(bytes);
}

std::expected<void, LinkError> LinkHarness::fin(std::uint64_t stream, std::uint64_t seq) {
    auto bytes = frame::Header{frame::KIND_FIN, 1, stream, seq}.encode({});
    return outbox->receive_binary(bytes);
}

std::vector<Envelope> LinkHarness::texts() const {
    std::vector<Envelope> out;
    for (auto const& f : log->sent) {
        if (auto const* t = std::get_if<std::string>(&f)) {
            out.push_back(Envelope::from_json(*t).value());
        }
    }
    return out;
}

std::vector<std::string> LinkHarness::kinds() const {
    std::vector<std::string> out;
    for (auto const& f : log->sent) {
        if (auto const* t = std::get_if<std::string>(&f)) {
            out.emplace_back(tag(Envelope::from_json(*t).value().body));
        } else {
            auto const& b = std::get<std::vector<std::uint8_t>>(f);
            out.emplace_back(b[0] == frame::KIND_DATA ? "data" : "fin");
        }
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> LinkHarness::binaries() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto const& f : log->sent) {
        if (auto const* b = std::get_if<std::vector<std::uint8_t>>(&f)) {
            out.push_back(*b);
        }
    }
    return out;
}

}  // namespace norvo_link::testing
