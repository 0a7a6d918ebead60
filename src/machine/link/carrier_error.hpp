#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "link/link_error.hpp"

namespace norvo_machine::link {

enum class CarrierErrorKind { refused, timeout, io, protocol, closed };

/// A failure of the WebSocket carrier. Which fields are set depends on the kind.
struct CarrierError {
    CarrierErrorKind kind = CarrierErrorKind::io;
    std::uint16_t status = 0;                  // refused: the handshake answer's HTTP status
    std::optional<std::string> location{};     // refused: its Location header, if readable
    std::optional<std::string> reason{};       // refused: the first 4,096 bytes of a JSON body
    std::error_code io{};                      // io: the transport's error, when it has a code
    std::string text{};                        // io: its text; protocol: what broke the rules;
                                               // closed: the close reason
    std::optional<std::uint16_t> code{};       // closed: the close code, if the peer sent one
    std::optional<std::string> certificate{};  // io: why the server's certificate was refused

    static CarrierError refused(std::uint16_t status, std::optional<std::string> location,
                                std::optional<std::string> reason);
    /// An I/O failure "tls: certificate verify failed: {reason}" with `certificate` set.
    static CarrierError certificate_refused(std::string reason);
    static CarrierError timeout();
    static CarrierError io_error(std::error_code code, std::string text);
    static CarrierError protocol(std::string text);
    static CarrierError closed(std::optional<std::uint16_t> code = std::nullopt,
                               std::string reason = {});

    /// "refused at connect (HTTP 403)", "timed out", the I/O error's text, "protocol: {}",
    /// "closed (1000)", "closed (4001: bye)" or "closed without a goodbye".
    std::string message() const;

    /// The I/O error under `io`; nothing for the other kinds.
    std::optional<std::error_code> source() const;

    /// The same failure in the form the link's writer carries.
    norvo_link::CarrierError to_link() const { return {message()}; }
};

}  // namespace norvo_machine::link
