/*
 * Builds the key store's error values and turns them into text. The factories set the kind and
 * just the fields that belong to it, leaving the others at their defaults. message() switches on
 * the kind and reads those same fields, so a factory and its case have to change together.
 * source() hands out the I/O part for callers that need the errno rather than the sentence.
 */
#include "keystore/store_error.hpp"

#include <fmt/format.h>
#include <system_error>

#include "base/assert.hpp"
#include "keystore/detail/display_path.hpp"

namespace norvo_keystore {

// The number goes into the text as well as into `code`: EIO, which is 5 on Linux, reads
// "Input/output error (os error 5)".
IoError IoError::from_errno(int code) {
    return IoError{code,
                   fmt::format("{} (os error {})", std::system_category().message(code), code)};
}

// Carries over the number alone and builds the text anew from it, so both factories word one errno
// alike.
IoError IoError::from_sys(norvo_platform::sys::Error const& error) {
    return from_errno(error.code);
}

// Code 0 keeps already_exists() false, whatever the text says.
IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

StoreError StoreError::unavailable(std::string store, std::string reason) {
    return StoreError{.kind = StoreErrorKind::unavailable,
                      .store = std::move(store),
                      .reason = std::move(reason)};
}

StoreError StoreError::io_error(std::filesystem::path path, IoError source) {
    return StoreError{.kind = StoreErrorKind::io, .path = std::move(path), .io = std::move(source)};
}

StoreError StoreError::bad_length(std::filesystem::path path, std::uint64_t len) {
    return StoreError{.kind = StoreErrorKind::bad_length, .path = std::move(path), .len = len};
}

StoreError StoreError::exposed(std::filesystem::path path, std::uint32_t mode) {
    return StoreError{.kind = StoreErrorKind::exposed, .path = std::move(path), .mode = mode};
}

StoreError StoreError::moved(std::filesystem::path path) {
    return StoreError{.kind = StoreErrorKind::moved, .path = std::move(path)};
}

StoreError StoreError::exists(std::string account) {
    return StoreError{.kind = StoreErrorKind::exists, .account = std::move(account)};
}

StoreError StoreError::damaged(std::string what) {
    return StoreError{.kind = StoreErrorKind::damaged, .text = std::move(what)};
}

StoreError StoreError::random(std::string text) {
    return StoreError{.kind = StoreErrorKind::random, .text = std::move(text)};
}

std::string StoreError::message() const {
    using detail::display_path;
    switch (kind) {
        case StoreErrorKind::unavailable:
            return fmt::format("the {} key store is unavailable: {}", store, reason);
        // The errno is not added here, because from_errno has already put it into the text.
        case StoreErrorKind::io:
            return fmt::format("key file {}: {}", display_path(path), io.text);
        case StoreErrorKind::bad_length:
            return fmt::format(
                "{} holds {} bytes, not 32. It is never replaced: restore it from a backup, or "
                "move it away to make a new key",
                display_path(path), len);
        // The mode is printed in octal, as chmod takes it: the stored value 416 comes out as 640.
        case StoreErrorKind::exposed:
            return fmt::format(
                "{} has mode {:o}, so other users may read the key; run `chmod 600 {}`",
                display_path(path), mode, display_path(path));
        case StoreErrorKind::moved:
            return fmt::format(
                "{}: the key was moved to another store, which this program cannot read",
                display_path(path));
        case StoreErrorKind::exists:
            return fmt::format("the {} key already exists", account);
        case StoreErrorKind::damaged:
            return text;
        case StoreErrorKind::random:
            return fmt::format("could not create a key: {}", text);
    }
    // Reached only with a value outside the enum, since every named kind returns above.
    NORVO_ASSERT(false);
}

std::optional<IoError> StoreError::source() const {
    if (kind == StoreErrorKind::io) {
        return io;
    }
    return std::nullopt;
}

}  // namespace norvo_keystore
