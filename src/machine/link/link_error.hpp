#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/link_error.hpp"
#include "machine/link/carrier_error.hpp"
#include "machine/tls/tls_error.hpp"

namespace norvo_machine::link {

/// In declaration order; the reconnect loop branches on it.
enum class LinkErrorKind {
    refused,
    over_plan,
    bad_url,
    carrier,
    protocol,
    silent,
    closed,
    moved,
    tls
};

/// Why a link attempt or a live link ended. Which fields are set depends on the kind.
struct LinkError {
    LinkErrorKind kind = LinkErrorKind::closed;
    std::uint16_t status = 0;               // refused
    std::string plan{};                     // over_plan
    std::uint32_t used = 0;                 // over_plan
    std::uint32_t allowed = 0;              // over_plan
    std::string text{};                     // bad_url, protocol; moved: the new address
    std::optional<CarrierError> carrier{};  // carrier
    std::chrono::nanoseconds silent_for{};  // silent
    std::optional<tls::TlsError> tls{};     // tls
    // refused with 401: what the server said, and this computer's clock when it refused.
    std::optional<std::string> server_said{};
    std::optional<std::chrono::system_clock::time_point> clock{};

    static LinkError refused(std::uint16_t status);
    /// A 401: the key is not admitted, or the signed time stamp was off the server's clock.
    static LinkError unauthorized(std::optional<std::string> server_said,
                                  std::chrono::system_clock::time_point clock);
    static LinkError over_plan(std::string plan, std::uint32_t used, std::uint32_t allowed);
    static LinkError bad_url(std::string text);
    static LinkError carrier_failed(CarrierError error);
    static LinkError protocol(std::string text);
    static LinkError silent(std::chrono::nanoseconds for_);
    static LinkError closed();
    static LinkError moved(std::string address);
    static LinkError tls_failed(tls::TlsError error);

    /// The writer's and the outbox's errors: a protocol fault or a failed send.
    static LinkError from_link(norvo_link::LinkError const& error);

    /// The error's one-sentence text, as the service shows it.
    std::string message() const;

    /// The word the reconnect events name it by ("refused", "quota_exceeded", ...).
    std::string_view reason_word() const;

    /// Refused, OverPlan, BadUrl, Moved and Tls end the retrying; all others are retried.
    bool fatal() const;

    /// The carrier's failure for `carrier`, the TLS library's for `tls`, else nothing.
    std::optional<std::string> source() const;
};

/// A duration in its short form: whole seconds as "30s", fractions as "1.5s", durations under
/// a second in "ms", "µs" or "ns" ("250ms", "1.5µs").
std::string short_duration(std::chrono::nanoseconds d);

/// The reason words of a link that ended without an error.
inline constexpr std::string_view ceiling_changed_word = "ceiling_changed";
inline constexpr std::string_view stopped_word = "stopped";

}  // namespace norvo_machine::link
