#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_lifecycle {

/// What the holder of an instance lock writes into its lock file, so that a process which finds
/// the lock taken can say who holds it.
struct LockMetadata {
    std::string component;  // the holder's role: "machine", "gui", "config", "update:{}", ...
    std::uint32_t pid = 0;
    std::optional<std::filesystem::path> endpoint{};  // the socket the holder serves, if any
    std::optional<std::filesystem::path> config_dir{};
    std::optional<std::string> profile{};  // "production" or "isolated"
    std::optional<std::filesystem::path> executable{};
    std::optional<std::string> executable_fingerprint{};

    bool operator==(LockMetadata const&) const = default;
};

/// The record found in the lock file at `path`, or nothing when the file cannot be opened or
/// read, is not a regular file, or does not hold exactly one valid record.
std::optional<LockMetadata> read_metadata(std::filesystem::path const& path);

namespace detail {

/// Parses the text of a lock file (white space around the record allowed).
std::optional<LockMetadata> parse_metadata(std::string_view text);

}  // namespace detail

}  // namespace norvo_lifecycle

/// The record is a compact object with the keys in a fixed order: `endpoint` and `config_dir`
/// are always written (null when absent), the other optional fields only when present. A reader
/// also takes the seven values as an array, skips unknown keys and refuses a repeated one.
template <>
struct norvo_json::Codec<norvo_lifecycle::LockMetadata> {
    static Result<norvo_lifecycle::LockMetadata> read(boost::json::value const& v);
    /// Paths are written as their bytes; the caller checks that they are UTF-8.
    static void write(Writer& w, norvo_lifecycle::LockMetadata const& m);
};
