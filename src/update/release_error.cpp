/*
 * Turns a refusal into the one line people read, and builds the errors that carry a JSON cause, a
 * field message or a key's id and reason. The kind decides which of the shared fields message()
 * reads, so code that fills an error must put its values where the matching case looks for them.
 */
#include "update/release_error.hpp"

#include <fmt/format.h>

#include "base/quoted.hpp"

namespace norvo_update::release {

std::string ReleaseError::message() const {
    switch (kind) {
        case Kind::Json:
            return "release document: " + json.message();
        case Kind::Unsigned:
            return "release document has no signature by an accepted key";
        case Kind::BadSignature:
            return fmt::format("release signature by {} does not verify", text);
        case Kind::Algorithm:
            return fmt::format("release signature algorithm {} is not ed25519", text);
        case Kind::Key:
            return fmt::format("release key {}: {}", text, reason);
        case Kind::Schema:
            return fmt::format("release schema {} is not 2", got);
        case Kind::Field:
            return "release document: " + text;
        case Kind::Version:
            return norvo_base::quoted(text) + " is not a version major.minor.patch";
        case Kind::Expired:
            return fmt::format("release document expired at {}", text);
        case Kind::Replay:
            // With got 7 and seen 9 this reads "release document 7 is older than 9, the last one
            // accepted".
            return fmt::format("release document {} is older than {}, the last one accepted", got,
                               seen);
        case Kind::NotNewer:
            return fmt::format("release {} is not newer than the installed {}", first.to_string(),
                               second.to_string());
        case Kind::UpdaterTooOld:
            return fmt::format("release needs updater {}; this one is {}", first.to_string(),
                               second.to_string());
        // With text "cli", reason "linux" and extra "arm64" this ends in "no cli artifact for
        // linux/arm64".
        case Kind::NoArtifact:
            return fmt::format("release has no {} artifact for {}/{}", text, reason, extra);
    }
    // Each enumerator returns above, so this serves just a kind outside the enumeration; without a
    // default case, compilers can warn when a new kind has no text.
    return "release error";
}

ReleaseError ReleaseError::from_json(norvo_json::Error e) {
    ReleaseError r{.kind = Kind::Json};
    r.json = std::move(e);
    return r;
}

ReleaseError ReleaseError::field(std::string message) {
    return ReleaseError{.kind = Kind::Field, .text = std::move(message)};
}

ReleaseError ReleaseError::key(std::string id, std::string reason) {
    return ReleaseError{.kind = Kind::Key, .text = std::move(id), .reason = std::move(reason)};
}

}  // namespace norvo_update::release
