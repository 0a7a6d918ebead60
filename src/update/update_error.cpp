/*
 * Builds the update library's errors and turns them into text. The constructors and factories
 * store only the raw parts, such as a path and an errno value, and `message` puts them into words
 * when asked, choosing by `kind`. A new kind therefore needs a case there as well as its fields.
 * State names and short durations are formatted here for those messages.
 */
#include "update/update_error.hpp"

#include <cstring>
#include <fmt/format.h>

#include "base/quoted.hpp"

namespace norvo_update {

// The enumerator's value is the index, so this list must keep the order and length of
// `TransactionState`. These names are for messages; the journal's JSON words are a separate table
// that has to change along with it.
std::string_view state_name(TransactionState s) {
    static constexpr std::string_view names[] = {"Discovered",
                                                 "MetadataVerified",
                                                 "Downloading",
                                                 "ArtifactVerified",
                                                 "Staged",
                                                 "StagedHealthChecked",
                                                 "QuiesceRequested",
                                                 "ActivationStarted",
                                                 "ActivationComplete",
                                                 "OwnerRestartRequested",
                                                 "PostRestartHealthChecked",
                                                 "Committed",
                                                 "Failed",
                                                 "RolledBack"};
    return names[static_cast<std::size_t>(s)];
}

// The offending value is kept in `text` and the segment's name in `name`; `message` rebuilds the
// `PathSegmentError` from the two.
UpdateError::UpdateError(PathSegmentError e)
    : kind(Kind::PathSegment), text(std::move(e.value)), name(std::move(e.name)) {}

UpdateError::UpdateError(release::ReleaseError e) : kind(Kind::Release), release(std::move(e)) {}

// The errno value is passed in rather than read here, so a caller can save it before other calls
// overwrite it.
UpdateError UpdateError::io(std::filesystem::path path, int os_error) {
    UpdateError e(Kind::Io);
    e.path = std::move(path);
    e.os_error = os_error;
    return e;
}

UpdateError UpdateError::from_json(norvo_json::Error j) {
    UpdateError e(Kind::Json);
    e.json = std::move(j);
    return e;
}

UpdateError UpdateError::invalid_transition(TransactionState from, TransactionState to) {
    UpdateError e(Kind::InvalidTransition);
    e.from = from;
    e.to = to;
    return e;
}

// Picks the largest unit that gives a whole number, except that anything above one second is
// written as a decimal fraction of seconds. Zero divides evenly and gives "0s".
std::string short_duration(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) {
        return fmt::format("{}s", ns / 1'000'000'000);
    }
    if (ns >= 1'000'000'000) {
        // The remainder is padded to nine digits so that its leading zeros survive: 1,050,000,000
        // ns becomes "1.050000000" and, once trimmed, "1.05s". Without the padding it would read
        // as 1.5.
        std::string s = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
        // Whole seconds have returned above, so the fraction holds a nonzero digit and the loop
        // stops before the point.
        while (s.back() == '0') {
            s.pop_back();
        }
        return s + "s";
    }
    if (ns % 1'000'000 == 0) {
        return fmt::format("{}ms", ns / 1'000'000);
    }
    // 1,500,000 ns is not a whole number of milliseconds, so it comes out as "1500µs".
    if (ns % 1000 == 0) {
        return fmt::format("{}µs", ns / 1000);
    }
    return fmt::format("{}ns", ns);
}

std::string UpdateError::message() const {
    // There is no `default`, so a compiler that checks enum switches can report a kind without a
    // case.
    switch (kind) {
        case Kind::Manifest:
            return "manifest: " + text;
        case Kind::Release:
            // `of` can build this kind without a `ReleaseError`, so the optional is tested before
            // use.
            return release ? release->message() : "release error";
        case Kind::Io:
            return fmt::format("I/O at {}: {} (os error {})", path.string(),
                               std::strerror(os_error), os_error);
        case Kind::Json:
            // Falls back to `text` when the error was built from a plain string instead of by
            // `from_json`.
            return "JSON: " + (json ? json->message() : text);
        case Kind::Verification:
            return "verification: " + text;
        case Kind::LengthMismatch:
            return fmt::format("artifact length mismatch at {}: expected {}, got {}", path.string(),
                               expected_length, actual_length);
        case Kind::DigestMismatch:
            return fmt::format("artifact digest mismatch at {}: expected {}, got {}", path.string(),
                               expected, actual);
        case Kind::InvalidTransition:
            return fmt::format("invalid transaction transition: {} -> {}", state_name(from),
                               state_name(to));
        case Kind::Journal:
            return "journal: " + text;
        case Kind::Helper:
            return "helper request: " + text;
        case Kind::Identity:
            return "installation identity: " + text;
        case Kind::HealthCheck:
            return fmt::format("health check at {}: {}", path.string(), text);
        case Kind::HealthCheckFailed:
            return fmt::format("health check failed at {} with exit code {}: {}", path.string(),
                               exit_code, text);
        case Kind::HealthCheckTimeout:
            return fmt::format("health check timed out at {} after {}", path.string(),
                               short_duration(timeout));
        case Kind::UnsupportedActivation:
            return "unsupported activation: " + text;
        case Kind::Owner:
            return "owner handoff: " + text;
        case Kind::Activation:
            return "activation: " + text;
        case Kind::Recovery:
            return "recovery: " + text;
        case Kind::Staging:
            return "staging: " + text;
        case Kind::PathSegment:
            return PathSegmentError{name, text}.message();
    }
    // Reached only if `kind` holds a value outside the enumeration, since every enumerator returns
    // above.
    return "update error";
}

}  // namespace norvo_update
