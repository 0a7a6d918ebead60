#include "machine/link/connect_checks.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>

#include "base/quoted.hpp"
#include "json/parse.hpp"
#include "machine/config/server_address.hpp"
#include "machine/link/address.hpp"

namespace norvo_machine::link {
namespace {

std::optional<std::uint32_t> u32_of(boost::json::value const* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_uint64() && v->get_uint64() <= 0xffff'ffffu) {
        return static_cast<std::uint32_t>(v->get_uint64());
    }
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xffff'ffff) {
        return static_cast<std::uint32_t>(v->get_int64());
    }
    return std::nullopt;
}

bool is_string(boost::json::value const* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->get_string() == expected;
}

// The "error" object of a server's answer, when its body is JSON that holds one.
std::optional<boost::json::object> error_object(std::string_view body) {
    auto parsed = norvo_json::parse(body);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto* error = parsed->get_object().if_contains("error");
    if (error == nullptr || !error->is_object()) {
        return std::nullopt;
    }
    return std::move(error->get_object());
}

}  // namespace

std::expected<bool, LinkError> check_url(std::string_view url) {
    if (url.empty()) {
        // The parser's word for an empty text says nothing a person can act on.
        return std::unexpected(LinkError::bad_url(
            "it is empty; give the machine address, wss://<address>/ws/machine"));
    }
    auto a = address(url);
    if (!a) {
        return std::unexpected(LinkError::bad_url(a.error().message()));
    }
    if (a->scheme == "wss" || a->scheme == "ws") {
        if (auto refusal = config::dial_refusal(url)) {
            return std::unexpected(LinkError::bad_url(std::move(*refusal)));
        }
        return a->scheme == "wss";
    }
    return std::unexpected(LinkError::bad_url(
        fmt::format("scheme {}, expected wss://", norvo_base::quoted(a->scheme))));
}

std::optional<LinkError> over_plan(std::string_view body) {
    auto const error = error_object(body);
    if (!error) {
        return std::nullopt;
    }
    auto const& e = *error;
    if (!is_string(e.if_contains("code"), "quota_exceeded")) {
        return std::nullopt;
    }
    auto const* details = e.if_contains("details");
    if (details == nullptr || !details->is_object()) {
        return std::nullopt;
    }
    auto const& d = details->get_object();
    if (!is_string(d.if_contains("resource"), "computers")) {
        return std::nullopt;
    }
    auto const* plan = d.if_contains("plan");
    auto used = u32_of(d.if_contains("used"));
    auto allowed = u32_of(d.if_contains("allowed"));
    if (plan == nullptr || !plan->is_string() || !used || !allowed) {
        return std::nullopt;
    }
    return LinkError::over_plan(std::string(plan->get_string()), *used, *allowed);
}

std::optional<std::string> server_message(std::string_view body) {
    auto const error = error_object(body);
    if (!error) {
        return std::nullopt;
    }
    auto const* message = error->if_contains("message");
    if (message == nullptr || !message->is_string()) {
        return std::nullopt;
    }
    // Shown in a log line: printable ASCII only, and short.
    std::string shown;
    for (char ch : message->get_string()) {
        if (shown.size() == 200) {
            break;
        }
        shown += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
    }
    return shown;
}

LinkError dial_failure(CarrierError error) {
    if (error.kind != CarrierErrorKind::refused) {
        return LinkError::carrier_failed(std::move(error));
    }
    switch (error.status) {
        case 308:
            if (error.location) {
                return LinkError::moved(*error.location);
            }
            return LinkError::protocol("308 without a location");
        case 401:
            return LinkError::unauthorized(
                error.reason ? server_message(*error.reason) : std::nullopt,
                std::chrono::system_clock::now());
        case 403:
            if (error.reason) {
                if (auto plan = over_plan(*error.reason)) {
                    return *plan;
                }
            }
            return LinkError::refused(403);
        default:
            return LinkError::carrier_failed(std::move(error));
    }
}

}  // namespace norvo_machine::link
