#pragma once

#include <chrono>
#include <string>

namespace norvo_machine::https {

enum class FetchErrorKind {
    address,  // not an https address (nor plain http to this computer), or no address at all
    timeout,  // the caller's timeout passed first
    failed,   // the request failed on the way
};

/// A failed request. Its text begins with the caller's URL, except for `address`.
struct FetchError {
    FetchErrorKind kind = FetchErrorKind::failed;
    std::string url{};
    std::chrono::nanoseconds timeout{};  // timeout: how long the caller waited
    std::string text{};                  // failed: what went wrong ("connect: ...", "tls: ...")

    static FetchError address(std::string url);
    static FetchError timed_out(std::string url, std::chrono::nanoseconds timeout);
    static FetchError failed(std::string url, std::string text);

    /// "{url} is not an https address", "{url}: no answer within {}s" or "{url}: {text}".
    std::string message() const;

    /// `Address("…")`, `Timeout("…", 30s)` or `Failed { url: "…", message: "…" }`.
    std::string debug() const;
};

namespace detail {

/// A duration as seconds with the letter s: "30s", "600s", "0.25s".
std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace detail

}  // namespace norvo_machine::https
