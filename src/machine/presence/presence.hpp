#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/guarded.hpp"
#include "tools/tool_error.hpp"

/// Proof that a person at this computer confirmed an operation: the desktop app fetches a
/// one-time nonce with `presence.challenge`, asks the person, and sends it back inside the
/// protected operation's arguments as {"presence": {"nonce": ...}}.
namespace norvo_machine::presence {

/// What presence checks need to know of the connected process.
struct Peer {
    /// The process passed the check against the desktop app's code requirement.
    bool signed_app = false;
};

/// The control service's presence check.
class Presence {
public:
    virtual ~Presence() = default;

    /// Nothing when `operation` may run with `arguments` for `peer`, else the refusal.
    virtual std::expected<void, norvo_tools::ToolError> check(std::string_view operation,
                                                              boost::json::value const& arguments,
                                                              Peer const& peer) = 0;

    /// A fresh challenge for `peer`, or the refusal.
    virtual std::expected<boost::json::value, norvo_tools::ToolError> challenge(
        Peer const& peer) = 0;
};

/// The refusal: code needs_presence, `message`, and details {"need": "presence", "op":
/// operation, "presence": reason}.
norvo_tools::ToolError refuse(std::string_view operation, std::string_view reason,
                              std::string message);

/// Presence by one-time nonces held in memory: at most 8 outstanding, each usable once
/// within `ttl` of its issue.
class NoncePresence final : public Presence {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    /// Fills the buffer from a random source; the failure's text when it cannot.
    using Random = std::function<std::expected<void, std::string>(std::span<std::byte>)>;

    static constexpr std::size_t max_outstanding = 8;

    /// Tests pass their own clock and random source; the defaults are the monotonic clock and
    /// getentropy.
    explicit NoncePresence(std::chrono::nanoseconds ttl = std::chrono::seconds{30},
                           Clock clock = {}, Random random = {});

    std::expected<void, norvo_tools::ToolError> check(std::string_view operation,
                                                      boost::json::value const& arguments,
                                                      Peer const& peer) override;

    /// {"nonce": 32 lower-case hex digits, "ttl_ms": the lifetime in milliseconds}.
    std::expected<boost::json::value, norvo_tools::ToolError> challenge(Peer const& peer) override;

private:
    struct Issued {
        std::string nonce;
        std::chrono::steady_clock::time_point at;
    };

    void prune(std::vector<Issued>& issued, std::chrono::steady_clock::time_point now) const;

    std::chrono::nanoseconds ttl_;
    Clock clock_;
    Random random_;
    norvo_base::Guarded<std::vector<Issued>> issued_;
};

}  // namespace norvo_machine::presence
