#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvo_seal {

enum class SealErrorKind { not_sealed, bad_key, does_not_open, not_call, no_random, too_large };

/// Why a sealed call could not be opened or a reply could not be sealed.
struct SealError {
    SealErrorKind kind;
    std::string_view reason{};  // bad_key: "not base64url", "not 32 bytes" or "low-order point"
    std::string text{};         // no_random: the random source's failure

    static SealError not_sealed() { return {SealErrorKind::not_sealed}; }

    static SealError bad_key(std::string_view reason) { return {SealErrorKind::bad_key, reason}; }

    static SealError does_not_open() { return {SealErrorKind::does_not_open}; }

    static SealError not_call() { return {SealErrorKind::not_call}; }

    static SealError no_random(std::string text) {
        return {SealErrorKind::no_random, {}, std::move(text)};
    }

    static SealError too_large() { return {SealErrorKind::too_large}; }

    /// One sentence, as the caller of a refused call sees it.
    std::string message() const;
};

template <class T>
using SealResult = std::expected<T, SealError>;

}  // namespace norvo_seal
