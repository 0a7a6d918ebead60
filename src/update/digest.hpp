#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/file_system.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

/// Files are hashed and copied in pieces of this size.
inline constexpr std::size_t piece_bytes = 65536;

/// A running SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    void update(std::span<std::byte const> bytes);
    /// The digest as 64 lowercase hexadecimal digits; call once.
    std::string finish_hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

/// Each byte as two lowercase hexadecimal digits, high half first.
std::string hex_lower(std::span<std::uint8_t const> bytes);
/// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// The file's SHA-256, nothing when it does not exist, else `Io` for the path.
UpdateResult<std::optional<std::string>> digest_file_if_present(
    std::filesystem::path const& path, FileSystem const& fs = real_file_system());

/// Flushes the file to stable storage; `Io` for the path.
UpdateResult<void> sync_file(std::filesystem::path const& path,
                             FileSystem const& fs = real_file_system());
/// Flushes the folder holding `path`; nothing to do without one. `Io` for the folder.
UpdateResult<void> sync_parent(std::filesystem::path const& path,
                               FileSystem const& fs = real_file_system());

/// Whether two digests are equal, ASCII letters compared without regard to case.
bool same_digest(std::string_view a, std::string_view b);

/// `Io` from a system-call failure, for the path given.
UpdateError io_error(std::filesystem::path const& path, norvo_platform::sys::Error const& e);

}  // namespace norvo_update
