#include "machine/link/link_error.hpp"

#include <ctime>
#include <fmt/format.h>

namespace norvo_machine::link {
namespace {

// `whole` followed by the fraction `part` / `scale` with its trailing zeros removed.
std::string with_fraction(std::uint64_t whole, std::uint64_t part, std::uint64_t scale,
                          std::string_view unit) {
    std::string out = std::to_string(whole);
    if (part != 0) {
        int digits = 0;
        for (std::uint64_t s = scale; s > 1; s /= 10) {
            ++digits;
        }
        std::string frac = fmt::format("{:0{}}", part, digits);
        while (!frac.empty() && frac.back() == '0') {
            frac.pop_back();
        }
        out += '.';
        out += frac;
    }
    out += unit;
    return out;
}

// A moment as "2026-12-31T08:59:02Z".
std::string utc_text(std::chrono::system_clock::time_point t) {
    std::time_t const seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string short_duration(std::chrono::nanoseconds d) {
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) {
        return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    }
    if (ns >= 1'000'000) {
        return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    }
    if (ns >= 1'000) {
        return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
    }
    return fmt::format("{}ns", ns);
}

LinkError LinkError::refused(std::uint16_t status) {
    return {.kind = LinkErrorKind::refused, .status = status};
}

LinkError LinkError::unauthorized(std::optional<std::string> server_said,
                                  std::chrono::system_clock::time_point clock) {
    return {.kind = LinkErrorKind::refused,
            .status = 401,
            .server_said = std::move(server_said),
            .clock = clock};
}

LinkError LinkError::over_plan(std::string plan, std::uint32_t used, std::uint32_t allowed) {
    return {.kind = LinkErrorKind::over_plan,
            .plan = std::move(plan),
            .used = used,
            .allowed = allowed};
}

LinkError LinkError::bad_url(std::string text) {
    return {.kind = LinkErrorKind::bad_url, .text = std::move(text)};
}

LinkError LinkError::carrier_failed(CarrierError error) {
    return {.kind = LinkErrorKind::carrier, .carrier = std::move(error)};
}

LinkError LinkError::protocol(std::string text) {
    return {.kind = LinkErrorKind::protocol, .text = std::move(text)};
}

LinkError LinkError::silent(std::chrono::nanoseconds for_) {
    return {.kind = LinkErrorKind::silent, .silent_for = for_};
}

LinkError LinkError::closed() { return {.kind = LinkErrorKind::closed}; }

LinkError LinkError::moved(std::string address) {
    return {.kind = LinkErrorKind::moved, .text = std::move(address)};
}

LinkError LinkError::tls_failed(tls::TlsError error) {
    return {.kind = LinkErrorKind::tls, .tls = std::move(error)};
}

LinkError LinkError::from_link(norvo_link::LinkError const& error) {
    if (error.kind == norvo_link::LinkErrorKind::Protocol) {
        return protocol(error.text);
    }
    // The writer keeps only the carrier's text; it is shown unchanged.
    return carrier_failed(CarrierError::io_error({}, error.text));
}

std::string LinkError::message() const {
    switch (kind) {
        case LinkErrorKind::refused:
            if (clock) {
                // The upgrade is signed with this computer's time, which the server checks.
                return fmt::format(
                    "the server refused this machine (HTTP {}){}; either its key is not admitted "
                    "there (admit it: norvo-server machine admit <key> --contour <address>) or "
                    "this computer's clock is wrong: it reads {}, check it against the real time",
                    status, server_said ? fmt::format(" saying \"{}\"", *server_said) : "",
                    utc_text(*clock));
            }
            return fmt::format(
                "the server refused this machine (HTTP {}); admit its key there: norvo-server "
                "machine admit <key> --contour <address>",
                status);
        case LinkErrorKind::over_plan:
            return fmt::format(
                "the contour's plan ({}) allows {} computers and it has {}; this machine is "
                "among the newest beyond it: remove one or change the plan",
                plan, allowed, used);
        case LinkErrorKind::bad_url:
            return fmt::format("bad server address: {}", text);
        case LinkErrorKind::carrier:
            return fmt::format("link: {}", carrier ? carrier->message() : std::string{});
        case LinkErrorKind::protocol:
            return fmt::format("protocol: {}", text);
        case LinkErrorKind::silent:
            return fmt::format("no answer from the server for {}", short_duration(silent_for));
        case LinkErrorKind::closed:
            return "the server closed the link";
        case LinkErrorKind::moved:
            return fmt::format("this machine's contour lives at {}", text);
        case LinkErrorKind::tls:
            return tls ? tls->message() : std::string{"tls"};
    }
    return "link failure";
}

std::string_view LinkError::reason_word() const {
    switch (kind) {
        case LinkErrorKind::refused:
            return "refused";
        case LinkErrorKind::over_plan:
            return "quota_exceeded";
        case LinkErrorKind::bad_url:
            return "invalid_address";
        case LinkErrorKind::carrier:
            return "carrier";
        case LinkErrorKind::protocol:
            return "protocol";
        case LinkErrorKind::silent:
            return "silent";
        case LinkErrorKind::closed:
            return "closed";
        case LinkErrorKind::moved:
            return "moved";
        case LinkErrorKind::tls:
            return "tls";
    }
    return "unknown";
}

bool LinkError::fatal() const {
    switch (kind) {
        case LinkErrorKind::refused:
        case LinkErrorKind::over_plan:
        case LinkErrorKind::bad_url:
        case LinkErrorKind::moved:
        case LinkErrorKind::tls:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> LinkError::source() const {
    if (kind == LinkErrorKind::carrier && carrier) {
        return carrier->message();
    }
    if (kind == LinkErrorKind::tls && tls) {
        return tls->source();
    }
    return std::nullopt;
}

}  // namespace norvo_machine::link
