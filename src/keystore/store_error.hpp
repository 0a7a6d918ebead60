#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/sys.hpp"

namespace norvo_keystore {

/// The I/O failure under a `StoreError` of kind `io`.
struct IoError {
    int code = 0;      // errno; 0 for a failure that did not come from the system
    std::string text;  // "File exists (os error 17)", or our own sentence when code is 0

    /// The system error `code` with its text.
    static IoError from_errno(int code);
    static IoError from_sys(norvo_platform::sys::Error const& error);
    /// A failure of ours that has no errno.
    static IoError other(std::string text);

    bool already_exists() const { return code == EEXIST; }
};

enum class StoreErrorKind { unavailable, io, bad_length, exposed, moved, exists, damaged, random };

/// The one error of the key store. Which fields are set depends on the kind.
struct StoreError {
    StoreErrorKind kind;
    std::string store{};           // unavailable: the store kind's name
    std::string reason{};          // unavailable
    std::filesystem::path path{};  // io, bad_length, exposed, moved
    IoError io{};                  // io
    std::uint64_t len = 0;         // bad_length
    std::uint32_t mode = 0;        // exposed: the permission bits 0777
    std::string account{};         // exists: the account's name
    std::string text{};            // damaged: the whole text; random: the source's failure

    static StoreError unavailable(std::string store, std::string reason);
    static StoreError io_error(std::filesystem::path path, IoError source);
    static StoreError bad_length(std::filesystem::path path, std::uint64_t len);
    static StoreError exposed(std::filesystem::path path, std::uint32_t mode);
    static StoreError moved(std::filesystem::path path);
    static StoreError exists(std::string account);
    static StoreError damaged(std::string what);
    static StoreError random(std::string text);

    /// One full sentence, for example "the identity key already exists".
    std::string message() const;

    /// The underlying I/O failure for kind `io`, nothing for every other kind.
    std::optional<IoError> source() const;
};

template <class T>
using Result = std::expected<T, StoreError>;

}  // namespace norvo_keystore
