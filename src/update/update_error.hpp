#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "json/error.hpp"
#include "update/path_segment.hpp"
#include "update/release_error.hpp"
#include "update/transaction_state.hpp"

namespace norvo_update {

/// The update library's error. Each kind uses the fields its text names.
struct UpdateError {
    enum class Kind {
        Manifest,
        Release,
        Io,
        Json,
        Verification,
        LengthMismatch,
        DigestMismatch,
        InvalidTransition,
        Journal,
        Helper,
        Identity,
        HealthCheck,
        HealthCheckFailed,
        HealthCheckTimeout,
        UnsupportedActivation,
        Owner,
        Activation,
        Recovery,
        Staging,
        PathSegment,
    };

    Kind kind = Kind::Manifest;
    std::string text{};  // the message of the plain kinds; HealthCheck reason; stderr
    std::filesystem::path path{};
    int os_error = 0;                   // Io: the errno value
    std::uint64_t expected_length = 0;  // LengthMismatch
    std::uint64_t actual_length = 0;
    std::string expected{};  // DigestMismatch
    std::string actual{};
    TransactionState from = TransactionState::discovered;  // InvalidTransition
    TransactionState to = TransactionState::discovered;
    int exit_code = 0;                   // HealthCheckFailed
    std::chrono::nanoseconds timeout{};  // HealthCheckTimeout
    std::string name{};                  // PathSegment
    std::optional<release::ReleaseError> release{};
    std::optional<norvo_json::Error> json{};

    std::string message() const;

    static UpdateError of(Kind kind, std::string text) {
        return UpdateError(kind, std::move(text));
    }

    static UpdateError io(std::filesystem::path path, int os_error);
    static UpdateError from_json(norvo_json::Error e);

    static UpdateError journal(std::string text) { return of(Kind::Journal, std::move(text)); }

    static UpdateError helper(std::string text) { return of(Kind::Helper, std::move(text)); }

    static UpdateError activation(std::string text) {
        return of(Kind::Activation, std::move(text));
    }

    static UpdateError invalid_transition(TransactionState from, TransactionState to);
    UpdateError(PathSegmentError e);       // NOLINT: a segment failure is this kind
    UpdateError(release::ReleaseError e);  // NOLINT

    explicit UpdateError(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

/// A duration in its short form: "5s", "1.5s", "250ms".
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace norvo_update
