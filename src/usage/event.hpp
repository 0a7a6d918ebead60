#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "usage/sha256.hpp"
#include "wire/agent_id.hpp"
#include "wire/usage_slice.hpp"

/// The vocabulary of usage accounting: events read from the coding agents' logs and the
/// identities they carry. Plain values and validating constructors; no I/O.
namespace norvo_usage {

using norvo_wire::AgentId;
using norvo_wire::CostUnit;
using norvo_wire::ReportedCost;
using norvo_wire::TokenQuality;
using norvo_wire::Tokens;

/// Milliseconds since 1970-01-01T00:00:00Z; never negative in an event.
using UtcMillis = std::int64_t;

/// What one event covers.
enum class Granularity : std::uint8_t { request, turn, session_total };
/// Where an event's time comes from.
enum class AtQuality : std::uint8_t { exact, session_start, file_mtime };

std::string_view name(Granularity g);
std::string_view name(AtQuality q);

/// The start of the UTC hour holding `at`, in Unix seconds: (at / 1000) / 3600 * 3600, each
/// division rounding down.
std::int64_t hour_of(UtcMillis at);

/// A refused identity. It has no sentence of its own; `describe` gives its structured form.
struct EventError {
    enum class Kind : std::uint8_t { EmptySession, SessionTooLong, BeforeEpoch, Name };

    Kind kind = Kind::EmptySession;
    std::size_t len = 0;     // SessionTooLong
    std::int64_t ms = 0;     // BeforeEpoch
    std::string what{};      // Name: "source" or "reader"
    std::string name_cut{};  // Name: the refused text's first 64 characters

    /// "EmptySession", "SessionTooLong { len: 257 }", "BeforeEpoch { ms: -1 }" or
    /// "Name { what: \"source\", name: \"...\" }".
    std::string describe() const;

    std::string message() const { return describe(); }

    bool operator==(EventError const&) const = default;
};

/// Passes when `text` has 1 to 64 bytes, starts with a-z or 0-9 and holds only those, '-' and,
/// with `dots`, '.'. Fails with Name.
std::expected<void, EventError> check_name(std::string_view what, std::string_view text, bool dots);

/// A catalogue usage source: "{agent}/{name}", e.g. "codex/archived".
class SourceId {
public:
    /// Checks `name` (no dots) and joins it to the agent.
    static std::expected<SourceId, EventError> make(AgentId const& agent, std::string_view name);

    std::string const& text() const { return text_; }

    /// The part after the last "/": the source's name without the agent.
    std::string_view name() const;

    bool operator==(SourceId const&) const = default;

private:
    explicit SourceId(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

/// A reader's identifier, e.g. "codex.rollout".
class ReaderId {
public:
    static std::expected<ReaderId, EventError> make(std::string_view text);

    std::string const& text() const { return text_; }

    bool operator==(ReaderId const&) const = default;

private:
    explicit ReaderId(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

/// An agent's session: 1 to 256 bytes, characters not checked.
class SessionRef {
public:
    static constexpr std::size_t max_bytes = 256;

    static std::expected<SessionRef, EventError> make(std::string_view text);
    /// The session when `text` is a valid one, else nothing.
    static std::optional<SessionRef> if_valid(std::string_view text);

    std::string const& text() const { return text_; }

    bool operator==(SessionRef const&) const = default;

private:
    explicit SessionRef(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

/// What a reader hashes into an event key.
struct KeyBasis {
    struct Request {
        std::string_view id;
    };

    struct Message {
        std::string_view first;
        std::string_view second;
    };

    struct Sequence {
        std::string_view text;
        std::uint64_t number;
    };

    std::variant<Request, Message, Sequence> form;
};

/// 16 bytes naming one usage event: equal keys are the same usage.
class EventKey {
public:
    /// The first 16 bytes of SHA-256 over length-prefixed parts: the domain text, the agent,
    /// the form's tag and its parts.
    static EventKey make(AgentId const& agent, KeyBasis const& basis);

    static EventKey from_bytes(Digest16 bytes) { return EventKey(bytes); }

    Digest16 const& bytes() const { return bytes_; }

    auto operator<=>(EventKey const&) const = default;

private:
    explicit EventKey(Digest16 bytes) : bytes_(bytes) {}

    Digest16 bytes_;
};

/// 16 bytes naming a log file by its path.
class FileHash {
public:
    /// The first 16 bytes of SHA-256 over "norvo.usage.file.v1" and the path's bytes.
    static FileHash of_path(std::filesystem::path const& path);

    static FileHash from_bytes(Digest16 bytes) { return FileHash(bytes); }

    Digest16 const& bytes() const { return bytes_; }

    auto operator<=>(FileHash const&) const = default;

private:
    explicit FileHash(Digest16 bytes) : bytes_(bytes) {}

    Digest16 bytes_;
};

/// Where an event was read.
struct Provenance {
    SourceId source;
    ReaderId reader;
    std::uint32_t reader_version = 1;
    bool degraded = false;

    bool operator==(Provenance const&) const = default;
};

/// One usage record.
struct UsageEvent {
    EventKey key;
    AgentId agent;
    std::optional<std::string> agent_version{};
    Granularity granularity = Granularity::request;
    UtcMillis at = 0;
    AtQuality at_quality = AtQuality::exact;
    std::optional<SessionRef> session{};
    std::optional<SessionRef> parent_session{};
    std::optional<std::string> project{};
    std::optional<std::string> model{};
    std::optional<std::string> provider{};
    Tokens tokens{};
    TokenQuality token_quality = TokenQuality::Reported;
    std::optional<ReportedCost> cost{};
    Provenance provenance;

    bool operator==(UsageEvent const&) const = default;
};

/// One record a reader could not use.
struct Diagnostic {
    enum class Reason : std::uint8_t { rejected };

    std::optional<std::uint64_t> line{};
    std::optional<FileHash> file{};
    Reason reason = Reason::rejected;
};

/// What a reader hands back, in the order it met the records.
struct Reading {
    std::vector<UsageEvent> events{};
    std::vector<Diagnostic> diagnostics{};
};

/// The reader id `text` as a ReaderId; a constant that fails is a programming error.
ReaderId reader_id(std::string_view text);

/// `a - b`, or 0 when b is the larger.
inline std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace norvo_usage
