#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "keystore/store_error.hpp"

namespace norvo_machine::identity {

enum class IdentityErrorKind { io, bad_length, lost, elsewhere, mint_refused, random, store };

/// Why the identity could not be loaded. Which fields are set depends on the kind.
struct IdentityError {
    IdentityErrorKind kind;
    std::filesystem::path path{};      // io, bad_length, lost, elsewhere, mint_refused
    norvo_keystore::IoError io{};      // io
    std::uint64_t len = 0;             // bad_length
    std::filesystem::path evidence{};  // lost
    std::filesystem::path other{};     // elsewhere: the other folder's identity.key
    std::string text{};                // mint_refused: why; random: the source's failure
    std::optional<norvo_keystore::StoreError> store{};  // store

    static IdentityError io_error(std::filesystem::path path, norvo_keystore::IoError source);
    static IdentityError bad_length(std::filesystem::path path, std::uint64_t len);
    static IdentityError lost(std::filesystem::path path, std::filesystem::path evidence);
    static IdentityError elsewhere(std::filesystem::path path, std::filesystem::path other);
    static IdentityError mint_refused(std::filesystem::path path, std::string why);
    static IdentityError random(std::string text);

    /// A key store failure: `io`, `bad_length` and `random` become ours (with our texts), any
    /// other kind is kept whole as `store`.
    static IdentityError from_store(norvo_keystore::StoreError error);

    /// One sentence, with the remedy where there is one.
    std::string message() const;

    /// The operating-system error under `io`, or under a `store` error that carries one.
    std::optional<norvo_keystore::IoError> source() const;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

}  // namespace norvo_machine::identity
