/*
 * Builds the three kinds of fetch error and puts them into words, as a message and as a debug
 * form. Each factory fills only the fields its kind needs, and both texts choose by `kind`, so
 * they do not read a field left empty. Both show a timeout through `detail::seconds_text`, which
 * uses integers only.
 */
#include "machine/https/fetch_error.hpp"

#include <fmt/format.h>

#include "base/quoted.hpp"

namespace norvo_machine::https {

FetchError FetchError::address(std::string url) {
    return FetchError{.kind = FetchErrorKind::address, .url = std::move(url)};
}

FetchError FetchError::timed_out(std::string url, std::chrono::nanoseconds timeout) {
    return FetchError{.kind = FetchErrorKind::timeout, .url = std::move(url), .timeout = timeout};
}

FetchError FetchError::failed(std::string url, std::string text) {
    return FetchError{
        .kind = FetchErrorKind::failed, .url = std::move(url), .text = std::move(text)};
}

std::string FetchError::message() const {
    switch (kind) {
        case FetchErrorKind::address:
            return fmt::format("{} is not an https address", url);
        case FetchErrorKind::timeout:
            return fmt::format("{}: no answer within {}", url, detail::seconds_text(timeout));
        case FetchErrorKind::failed:
            return fmt::format("{}: {}", url, text);
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return fmt::format("{}: {}", url, text);
}

std::string FetchError::debug() const {
    switch (kind) {
        case FetchErrorKind::address:
            return fmt::format("Address({})", norvo_base::quoted(url));
        case FetchErrorKind::timeout:
            return fmt::format("Timeout({}, {})", norvo_base::quoted(url),
                               detail::seconds_text(timeout));
        case FetchErrorKind::failed:
            return fmt::format("Failed {{ url: {}, message: {} }}", norvo_base::quoted(url),
                               norvo_base::quoted(text));
    }
    return "Failed";
}

namespace detail {

std::string seconds_text(std::chrono::nanoseconds duration) {
    auto const count = duration.count();
    auto const whole = count / 1'000'000'000;
    auto fraction = count % 1'000'000'000;
    if (fraction == 0) {
        return fmt::format("{}s", whole);
    }
    if (fraction < 0) {
        fraction = -fraction;
    }
    // The padding to nine digits keeps leading zeros: 50,000,000 ns becomes "050000000", trimmed
    // to "05", which gives "0.05s".
    auto digits = fmt::format("{:09}", fraction);
    while (digits.back() == '0') {
        digits.pop_back();
    }
    // A whole part of zero has no sign of its own: -250 ms needs the added minus for "-0.25s",
    // while -1.5 s already prints -1.
    return fmt::format("{}{}.{}s", count < 0 && whole == 0 ? "-" : "", whole, digits);
}

}  // namespace detail

}  // namespace norvo_machine::https
