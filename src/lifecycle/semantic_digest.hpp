#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace norvo_lifecycle {

/// The lowercase hexadecimal SHA-256 of the file's bytes as stored; an unreadable file fails
/// with "{path}: {error}".
std::expected<std::string, std::string> semantic_digest(std::filesystem::path const& path);

}  // namespace norvo_lifecycle
