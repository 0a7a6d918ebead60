#include <fmt/format.h>

#include "machine/link/connect.hpp"
#include "observe/log.hpp"

namespace norvo_machine::link {

boost::asio::awaitable<std::expected<Welcomed, LinkError>> await_welcome(RecvHalf& recv) {
    constexpr std::string_view target = "norvo_machine::link";
    for (;;) {
        auto frame = co_await recv.recv();
        if (!frame) {
            if (frame.error().kind == CarrierErrorKind::closed) {
                co_return std::unexpected(LinkError::closed());
            }
            co_return std::unexpected(LinkError::carrier_failed(frame.error()));
        }
        auto const* text = std::get_if<std::string>(&*frame);
        if (text == nullptr) {
            continue;
        }
        auto envelope = norvo_wire::Envelope::from_json(*text);
        if (!envelope) {
            co_return std::unexpected(LinkError::protocol(envelope.error().message()));
        }
        if (auto* welcome = std::get_if<norvo_wire::Welcome>(&envelope->body)) {
            co_return Welcomed{std::move(*welcome), envelope->epoch};
        }
        if (auto const* error = std::get_if<norvo_wire::Error>(&envelope->body)) {
            co_return std::unexpected(LinkError::protocol(
                fmt::format("{}: {}", norvo_wire::diagnostic_name(error->code), error->message)));
        }
        NORVO_DEBUG(target, "before welcome, ignored",
                    {"other", norvo_wire::debug_text(envelope->body)});
    }
}

}  // namespace norvo_machine::link
