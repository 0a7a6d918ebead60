#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_exec::sandbox {

/// How far a sandboxed child's network reaches.
struct Network {
    enum class Kind { Off, Localhost, Open };

    Kind kind = Kind::Off;
    std::uint16_t port = 0;  // Localhost: the one port on the local host it may reach

    static Network off() { return {}; }

    static Network localhost(std::uint16_t port) { return {Kind::Localhost, port}; }

    static Network open() { return {Kind::Open, 0}; }

    bool operator==(Network const&) const = default;
};

/// What a sandboxed child may touch.
struct Profile {
    std::vector<std::filesystem::path> write{};  // may write under these (and read them)
    /// May not read under these, by any path: a link or a bind mount leading into one is
    /// judged as the folder itself. A copy kept elsewhere (a snapshot, a backup) is another
    /// file, which no rule by path reaches.
    std::vector<std::filesystem::path> deny_read{};
    std::vector<std::filesystem::path> read{};  // may read these again inside deny_read
    std::optional<std::filesystem::path> replace_file{};
    Network network{};
    /// Folders covered by an empty one inside the sandbox: their sockets cannot be reached.
    std::vector<std::filesystem::path> hide{};

    /// A copy with every path resolved as realpath does (kept as given when that fails) and
    /// repeats within one list dropped, the first keeping its place.
    Profile canonical() const;

    bool operator==(Profile const&) const = default;
};

enum class SandboxErrorKind { Unavailable, BadProfile };

struct SandboxError {
    SandboxErrorKind kind;
    std::string detail;

    /// "sandbox_unavailable: {}" or "bad sandbox profile: {}".
    std::string message() const;
};

/// The profile as the helper reads it:
/// {"write":[..],"deny_read":[..],"read":[..],"replace_file":null,"network":"off"}, network
/// being "off", "open" or {"localhost":port}, then "hide":[..] when it names any folder.
std::string to_json(Profile const& p);

/// Reads `to_json`'s form; the error is the reader's text.
std::expected<Profile, std::string> from_json(std::string_view text);

/// Whether `path` equals `prefix` or lies under it, component by component.
bool starts_with(std::filesystem::path const& path, std::filesystem::path const& prefix);

}  // namespace norvo_exec::sandbox
