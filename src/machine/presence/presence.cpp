/*
 * Issues one-time nonces to the signed app after a person has confirmed, and uses them up when a
 * protected operation arrives. `challenge` checks the peer, asks the question, checks the peer
 * again and stores a nonce with its time and process; `check` looks that entry up and removes it.
 * Both share the guarded list of issued nonces and prune expired ones before using it. The
 * question is asked without holding that lock, so `check` can go on while a person is being asked.
 */
#include "machine/presence/presence.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <poll.h>

#include "base/base64.hpp"
#include "platform/os.hpp"
#include "platform/sys_random.hpp"

namespace norvo_machine::presence {

namespace json = boost::json;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr std::string_view challenge_op = "presence.challenge";

// How a person confirms they are here, as each system asks.
constexpr std::string_view macos_confirm = "Touch ID or the password";
constexpr std::string_view linux_confirm = "polkit's password prompt";
// Chosen at compile time, for use in messages only.
constexpr std::string_view confirm =
    norvo_platform::built_os == norvo_platform::Os::macos ? macos_confirm : linux_confirm;

// The refusal for a peer that `marked` turns down; it names ways that need no nonce, because such
// a peer can't obtain one.
ToolError needs_signed_app(std::string_view operation) {
    return refuse(operation, "needs_signed_app",
                  fmt::format("{} raises what agents may do here, so it needs a person at this "
                              "computer; only the norvo app can ask for one ({}). In a terminal "
                              "on this computer, edit ceiling.json, run `norvo pair`, or delete "
                              "control.pause",
                              operation, confirm));
}

ToolError no_challenge() {
    return refuse(challenge_op, "needs_signed_app",
                  "only the norvo app can ask for a presence challenge");
}

// The app's own process, still running: a connection whose process has ended, kept by a child
// it forked or passed on, carries no mark.
std::optional<Subject> marked(Peer const& peer) {
    // All three have to hold, and `running` comes last because it needs the subject.
    if (!peer.signed_app || !peer.subject || !running(*peer.subject)) {
        return std::nullopt;
    }
    return peer.subject;
}

// Clears the flag of the question being asked when the question ends.
struct Asking {
    std::atomic<bool>& flag;

    // Runs on every way out of the scope, including an exception from the question. A flag left
    // set would make every later challenge report busy.
    ~Asking() { flag.store(false); }
};

// Drops fractions of a millisecond and turns a negative lifetime into 0, which would otherwise
// wrap to a huge unsigned number: 1.9 ms gives 1, -5 ms gives 0.
std::uint64_t saturating_ms(std::chrono::nanoseconds ttl) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
    if (ms < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

bool running(Subject const& subject) {
    if (!subject.pidfd || !*subject.pidfd) {
        return false;
    }
    // The timeout of 0 makes this a look at the present state, without waiting for the process to
    // end.
    pollfd p{.fd = subject.pidfd->get(), .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
        // A signal can interrupt the call, which says nothing about the process, so it is
        // repeated.
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A pidfd becomes readable when its process ends; an error tells nothing, so no.
    return ready == 0;
}

Ask system_ask(std::function<bool()> go_on) {
    // Outside a template both branches are still compiled, so `ask_polkit` has to build on macOS
    // as well.
    if constexpr (norvo_platform::built_os == norvo_platform::Os::macos) {
        return [](Subject const&) -> std::expected<void, std::string> { return {}; };
    } else {
        return [go_on = std::move(go_on)](Subject const& subject) {
            return ask_polkit(subject.process, {.go_on = go_on});
        };
    }
}

ToolError refuse(std::string_view operation, std::string_view reason, std::string message) {
    // The object keeps its keys in ascending order, as every details tree does.
    json::object details;
    // Boost.JSON keeps insertion order, so the order of these assignments is the order in the
    // output.
    details["need"] = "presence";
    details["op"] = operation;
    details["presence"] = reason;
    return ToolError{.code = ErrorCode::needs_presence,
                     .message = std::move(message),
                     .details = json::value(std::move(details))};
}

NoncePresence::NoncePresence(std::chrono::nanoseconds ttl, Clock clock, Random random, Ask ask)
    : ttl_(ttl), clock_(std::move(clock)), random_(std::move(random)), ask_(std::move(ask)) {
    // An empty function means "use the default"; each is filled in here, so the other methods can
    // call them without testing.
    if (!ask_) {
        // The closure reads this object's `stopping_` through `this`, so it must not be used after
        // the object is gone.
        ask_ = system_ask([this] { return !stopping_.load(); });
    }
    if (!clock_) {
        clock_ = [] { return std::chrono::steady_clock::now(); };
    }
    if (!random_) {
        random_ = [](std::span<std::byte> buf) -> std::expected<void, std::string> {
            auto filled = norvo_platform::sys::getentropy(buf);
            if (!filled) {
                return std::unexpected(filled.error().message());
            }
            return {};
        };
    }
}

void NoncePresence::prune(std::vector<Issued>& issued,
                          std::chrono::steady_clock::time_point now) const {
    std::erase_if(issued, [&](Issued const& i) {
        // An entry stamped later than `now` gets age zero instead of a negative one. With a `ttl_`
        // of 30 s, an entry aged 29 s stays and one aged exactly 30 s goes.
        auto const age = now > i.at ? now - i.at : std::chrono::steady_clock::duration::zero();
        return age >= ttl_;
    });
}

std::expected<json::value, ToolError> NoncePresence::challenge(Peer const& peer) {
    auto subject = marked(peer);
    if (!subject) {
        return std::unexpected(no_challenge());
    }
    // The person is asked here, by the system, about the process that asked: whatever code
    // runs inside that process, no nonce is issued without their answer.
    if (asking_.exchange(true)) {
        return std::unexpected(ToolError{
            .code = ErrorCode::busy,
            .message = fmt::format("a person at this computer is already being asked to confirm "
                                   "with {}: answer that prompt, then try again",
                                   confirm)});
    }
    {
        // The block ends the hold on `asking_` as soon as the answer is in, before the nonce is
        // made.
        Asking asking{asking_};
        if (auto asked = ask_(*subject); !asked) {
            return std::unexpected(
                refuse(challenge_op, "not_confirmed",
                       fmt::format("a person at this computer must confirm with {} ({})", confirm,
                                   asked.error())));
        }
    }
    // The answer may have taken long, and the process may have ended meanwhile; a nonce for it
    // would be of no use.
    if (!running(*subject)) {
        return std::unexpected(no_challenge());
    }
    // 16 bytes give the 32 hex digits of the nonce.
    std::array<std::byte, 16> bytes{};
    if (auto filled = random_(bytes); !filled) {
        return std::unexpected(
            ToolError{.code = ErrorCode::failed,
                      .message = fmt::format("no random numbers: {}", filled.error())});
    }
    auto nonce = norvo_base::hex(bytes);
    // Read after the answer, so the time a person takes does not eat into the nonce's lifetime.
    auto const now = clock_();
    {
        auto issued = issued_.lock();
        // Pruning first means a live entry is dropped only when 8 live ones remain; the list then
        // goes from 8 to 7 and back to 8.
        prune(*issued, now);
        if (issued->size() >= max_outstanding) {
            issued->erase(issued->begin());
        }
        issued->push_back(Issued{nonce, now, subject->process});
    }
    json::object answer;
    answer["nonce"] = nonce;
    answer["ttl_ms"] = saturating_ms(ttl_);
    return json::value(std::move(answer));
}

std::expected<void, ToolError> NoncePresence::check(std::string_view operation,
                                                    json::value const& arguments,
                                                    Peer const& peer) {
    auto subject = marked(peer);
    if (!subject) {
        return std::unexpected(needs_signed_app(operation));
    }
    // Stays null if any level is absent or has the wrong type, so all malformed shapes end in the
    // same "no_nonce" refusal. It points into `arguments` and copies nothing.
    json::string const* nonce = nullptr;
    if (auto const* args = arguments.if_object()) {
        if (auto const* p = args->if_contains("presence")) {
            if (auto const* po = p->if_object()) {
                if (auto const* n = po->if_contains("nonce")) {
                    nonce = n->if_string();
                }
            }
        }
    }
    if (nonce == nullptr) {
        return std::unexpected(
            refuse(operation, "no_nonce",
                   fmt::format("{} needs a person at this computer: confirm with {}", operation,
                               confirm)));
    }
    auto const now = clock_();
    {
        auto issued = issued_.lock();
        // Has to come before the search, which does not look at the age itself.
        prune(*issued, now);
        auto it = std::find_if(issued->begin(), issued->end(), [&](Issued const& i) {
            // Both must match. A nonce sent by another process is refused but stays in the list
            // for the process it belongs to.
            return i.nonce == std::string_view(*nonce) && i.to == subject->process;
        });
        if (it != issued->end()) {
            // The last entry takes the used one's place.
            *it = std::move(issued->back());
            issued->pop_back();
            return {};
        }
    }
    // Unknown, expired, used and foreign nonces all end here with the same reason.
    return std::unexpected(refuse(operation, "bad_nonce",
                                  fmt::format("{} needs a fresh confirmation from a person at "
                                              "this computer (it expired or was used): try again",
                                              operation)));
}

}  // namespace norvo_machine::presence
