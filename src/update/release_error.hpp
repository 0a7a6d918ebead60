#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "json/error.hpp"
#include "update/version.hpp"

namespace norvo_update::release {

/// Why a release document was refused. `message()` is the text shown to people.
struct ReleaseError {
    enum class Kind {
        Json,
        Unsigned,
        BadSignature,
        Algorithm,
        Key,
        Schema,
        Field,
        Version,
        Expired,
        Replay,
        NotNewer,
        UpdaterTooOld,
        NoArtifact,
    };

    Kind kind;
    std::string text{};      // Field message, Version text, Expired time, BadSignature/Key id,
                             // Algorithm, NoArtifact component
    std::string reason{};    // Key reason; NoArtifact platform
    std::string extra{};     // NoArtifact architecture
    std::uint64_t got = 0;   // Replay got, Schema version
    std::uint64_t seen = 0;  // Replay seen
    Version first{};         // NotNewer offered, UpdaterTooOld needs
    Version second{};        // NotNewer installed, UpdaterTooOld have
    norvo_json::Error json{.text = {}};

    std::string message() const;

    static ReleaseError from_json(norvo_json::Error e);
    static ReleaseError field(std::string message);
    static ReleaseError key(std::string id, std::string reason);
};

template <class T>
using ReleaseResult = std::expected<T, ReleaseError>;

}  // namespace norvo_update::release
