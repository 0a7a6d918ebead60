#include "machine/link/carrier_error.hpp"

#include <fmt/format.h>

namespace norvo_machine::link {

CarrierError CarrierError::refused(std::uint16_t status, std::optional<std::string> location,
                                   std::optional<std::string> reason) {
    return {.kind = CarrierErrorKind::refused,
            .status = status,
            .location = std::move(location),
            .reason = std::move(reason)};
}

CarrierError CarrierError::timeout() { return {.kind = CarrierErrorKind::timeout}; }

CarrierError CarrierError::certificate_refused(std::string reason) {
    auto error = io_error({}, "tls: certificate verify failed: " + reason);
    error.certificate = std::move(reason);
    return error;
}

CarrierError CarrierError::io_error(std::error_code code, std::string text) {
    return {.kind = CarrierErrorKind::io, .io = code, .text = std::move(text)};
}

CarrierError CarrierError::protocol(std::string text) {
    return {.kind = CarrierErrorKind::protocol, .text = std::move(text)};
}

CarrierError CarrierError::closed(std::optional<std::uint16_t> code, std::string reason) {
    return {.kind = CarrierErrorKind::closed, .text = std::move(reason), .code = code};
}

std::string CarrierError::message() const {
    switch (kind) {
        case CarrierErrorKind::refused:
            return fmt::format("refused at connect (HTTP {})", status);
        case CarrierErrorKind::timeout:
            return "timed out";
        case CarrierErrorKind::io:
            return text;
        case CarrierErrorKind::protocol:
            return fmt::format("protocol: {}", text);
        case CarrierErrorKind::closed:
            if (!code) {
                return "closed without a goodbye";
            }
            if (text.empty()) {
                return fmt::format("closed ({})", *code);
            }
            return fmt::format("closed ({}: {})", *code, text);
    }
    return "carrier failure";
}

std::optional<std::error_code> CarrierError::source() const {
    if (kind == CarrierErrorKind::io) {
        return io;
    }
    return std::nullopt;
}

}  // namespace norvo_machine::link
