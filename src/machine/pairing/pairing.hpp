#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The paired clients: `clients.allow` in the config folder, one client key (unpadded
/// base64url of its 32-byte public key) and a note a line. Calls sealed by a paired client may
/// use the whole ceiling. Writers serialise on the configuration lock; readers take none.
///
/// Because a line here grants the whole ceiling, a file that another user owns or that group
/// or others may write is not trusted: readers pair nobody by it and writers refuse to change
/// it.
namespace norvo_machine::pairing {

inline constexpr std::string_view file_name = "clients.allow";

/// A failure to change the file, as one sentence.
struct PairingError {
    std::string text;

    std::string const& message() const { return text; }
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

/// One paired client as listed.
struct Entry {
    std::string key;
    std::string note;

    bool operator==(Entry const&) const = default;
};

/// Pairs `key` (already trimmed) with `note`, line feeds in it turned into spaces. False when a
/// line with that key is there already; the file is then left byte for byte. Fails with "bad
/// key: not base64url" or "bad key: not 32 bytes" before touching anything, with the lock's
/// failure, or with a read or write failure.
PairingResult<bool> add(std::filesystem::path const& folder, std::string_view key,
                        std::string_view note);

/// Removes every line whose key is `key`. False when none was there, or the file is missing
/// (then nothing is created and no lock is taken).
PairingResult<bool> remove(std::filesystem::path const& folder, std::string_view key);

/// The paired clients in file order. Never fails: a missing, unreadable or untrusted file
/// lists nobody (an untrusted one with a warning in the log).
std::vector<Entry> list(std::filesystem::path const& folder);

/// The paired clients in file order, for a person who asks: a missing file lists nobody, an
/// untrusted one fails with "{path} can be changed by another user, so it pairs nobody; ..."
/// and an unreadable one with its read failure.
PairingResult<std::vector<Entry>> listed(std::filesystem::path const& folder);

/// Whether the unpadded base64url text of `key` is the key of a listed client, compared
/// exactly.
bool is_paired(std::filesystem::path const& folder, std::span<std::byte const, 32> key);

/// The line's first word: what stands before any "#", trimmed, up to the first white space.
std::optional<std::string_view> first_word(std::string_view line);

/// The file's lines: split at line feeds, a carriage return before one dropped, no line after
/// a final line feed.
std::vector<std::string> split_lines(std::string_view text);

/// The entries of a file's text.
std::vector<Entry> entries(std::string_view text);

}  // namespace norvo_machine::pairing
