#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/guarded.hpp"
#include "machine/presence/polkit.hpp"
#include "platform/unique_fd.hpp"
#include "tools/tool_error.hpp"

/// Proof that a person at this computer confirmed an operation: the desktop app asks for a
/// one-time nonce with `presence.challenge`, the machine asks polkit about the app's process
/// (polkit asks the person) before it issues one, and the app sends it back inside the
/// protected operation's arguments as {"presence": {"nonce": ...}}.
namespace norvo_machine::presence {

/// The process at the other end of a connection, named for its lifetime.
struct Subject {
    PolkitSubject process;
    /// Its pidfd: the process alone, and readable once it has ended.
    std::shared_ptr<norvo_platform::UniqueFd const> pidfd{};
};

/// Whether the process of `subject` is still running, judged by its pidfd.
bool running(Subject const& subject);

/// What presence checks need to know of the connected process.
struct Peer {
    /// The process passed the check against the desktop app's code requirement.
    bool signed_app = false;
    /// The connecting process; none when it could not be read.
    std::optional<Subject> subject{};
};

/// Asks whether a person at this computer vouches for `subject`, letting them be asked:
/// nothing when they did, else the text of why not. Blocks until the answer.
using Ask = std::function<std::expected<void, std::string>(Subject const&)>;

/// The system's own question: polkit's about the process on Linux, given up once `go_on` says
/// no. On macOS the signed app has asked with LocalAuthentication, and its hardened runtime
/// keeps other code out of it.
Ask system_ask(std::function<bool()> go_on = {});

/// The control service's presence check.
class Presence {
public:
    virtual ~Presence() = default;

    /// Nothing when `operation` may run with `arguments` for `peer`, else the refusal.
    virtual std::expected<void, norvo_tools::ToolError> check(std::string_view operation,
                                                              boost::json::value const& arguments,
                                                              Peer const& peer) = 0;

    /// A fresh challenge for `peer`, or the refusal. May wait for a person: run it where
    /// blocking is allowed.
    virtual std::expected<boost::json::value, norvo_tools::ToolError> challenge(
        Peer const& peer) = 0;

    /// The service is stopping: a question being asked ends without a yes.
    virtual void stop() {}
};

/// The refusal: code needs_presence, `message`, and details {"need": "presence", "op":
/// operation, "presence": reason}.
norvo_tools::ToolError refuse(std::string_view operation, std::string_view reason,
                              std::string message);

/// Presence by one-time nonces held in memory: a nonce is issued to the signed app's process
/// only after `ask` said yes about it, at most 8 are outstanding, and each is usable once,
/// within `ttl` of its issue, by the process it was issued to while that process runs. One
/// question is asked at a time.
class NoncePresence final : public Presence {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    /// Fills the buffer from a random source; the failure's text when it cannot.
    using Random = std::function<std::expected<void, std::string>(std::span<std::byte>)>;

    static constexpr std::size_t max_outstanding = 8;

    /// Tests pass their own clock, random source and question; the defaults are the monotonic
    /// clock, getentropy and `system_ask()`.
    explicit NoncePresence(std::chrono::nanoseconds ttl = std::chrono::seconds{30},
                           Clock clock = {}, Random random = {}, Ask ask = {});

    std::expected<void, norvo_tools::ToolError> check(std::string_view operation,
                                                      boost::json::value const& arguments,
                                                      Peer const& peer) override;

    /// Asks about the peer's process, then {"nonce": 32 lower-case hex digits, "ttl_ms": the
    /// lifetime in milliseconds}. Blocks while the person is asked.
    std::expected<boost::json::value, norvo_tools::ToolError> challenge(Peer const& peer) override;

    /// Ends the question polkit is asking, and every later one at once; a question given to
    /// the constructor is its giver's to end.
    void stop() override { stopping_.store(true); }

private:
    struct Issued {
        std::string nonce;
        std::chrono::steady_clock::time_point at;
        PolkitSubject to;
    };

    void prune(std::vector<Issued>& issued, std::chrono::steady_clock::time_point now) const;

    std::chrono::nanoseconds ttl_;
    Clock clock_;
    Random random_;
    Ask ask_;
    norvo_base::Guarded<std::vector<Issued>> issued_;
    std::atomic<bool> asking_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace norvo_machine::presence
