#include "machine/link/reconnect.hpp"

#include <limits>

#include "observe/log.hpp"

namespace norvo_machine::link {
namespace {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Reconnect::Reconnect(std::string_view machine_key, norvo_link::Clock const& clock)
    : clock_(clock)
    , machine_(machine_key.substr(0, 8))
    , down_since_(clock.now())
    , last_warned_(down_since_) {}

std::uint64_t Reconnect::since(Instant then) const { return whole_ms(clock_.now() - then); }

Reconnect::Instant Reconnect::begin() {
    if (attempt_ != std::numeric_limits<std::uint64_t>::max()) {
        ++attempt_;
    }
    NORVO_DEBUG(diagnostics_target, "dialling", {"machine", machine_}, {"attempt", attempt_},
                {"down_ms", since(down_since_)});
    return clock_.now();
}

void Reconnect::ended(SessionOutcome const& outcome, std::optional<Instant> up_since,
                      Instant started) {
    std::string_view reason =
        outcome ? (*outcome ? ceiling_changed_word : stopped_word) : outcome.error().reason_word();
    // The error's own text beside its word: "protocol" alone says nothing of what broke.
    std::string const error_text = outcome ? std::string() : outcome.error().message();
    norvo_observe::Value const error =
        outcome ? norvo_observe::Value(norvo_observe::empty) : norvo_observe::Value(error_text);
    std::uint64_t attempt_ms = since(started);
    bool fatal = !outcome && outcome.error().fatal();
    if (!fatal && !outcome && !up_since && attempt_ != 1) {
        NORVO_DEBUG(diagnostics_target, "link attempt failed", {"machine", machine_},
                    {"attempt", attempt_}, {"reason", reason}, {"error", error},
                    {"attempt_ms", attempt_ms});
    } else {
        auto level = fatal ? norvo_observe::Level::warn : norvo_observe::Level::info;
        std::string_view message = fatal ? "link stopped" : "link down";
        if (up_since) {
            NORVO_EVENT(level, diagnostics_target, message, {"machine", machine_},
                        {"attempt", attempt_}, {"reason", reason}, {"error", error},
                        {"ms", since(*up_since)}, {"attempt_ms", attempt_ms});
        } else {
            NORVO_EVENT(level, diagnostics_target, message, {"machine", machine_},
                        {"attempt", attempt_}, {"reason", reason}, {"error", error},
                        {"attempt_ms", attempt_ms});
        }
    }
    if (up_since) {
        down_since_ = clock_.now();
        last_warned_ = down_since_;
    }
}

void Reconnect::retry(std::chrono::nanoseconds delay) {
    auto now = clock_.now();
    auto down = now - down_since_;
    std::uint64_t down_ms = whole_ms(down);
    NORVO_DEBUG(diagnostics_target, "reconnect scheduled", {"machine", machine_},
                {"attempt", attempt_}, {"retry_ms", whole_ms(delay)}, {"down_ms", down_ms});
    if (down >= std::chrono::seconds{60} && now - last_warned_ >= std::chrono::seconds{60}) {
        last_warned_ = now;
        NORVO_WARN(diagnostics_target, "link still down", {"machine", machine_},
                   {"attempt", attempt_}, {"retry_ms", whole_ms(delay)}, {"down_ms", down_ms});
    }
}

}  // namespace norvo_machine::link
