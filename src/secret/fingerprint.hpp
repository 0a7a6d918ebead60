#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace norvo_secret {

/// A short, non-secret name for key bytes: the byte count in decimal, ":", then the first four
/// bytes of their SHA-256 digest as eight lower-case hex digits ("32:1a2b3c4d" for a key).
/// Shown by the key store and the command line so that two copies of a key can be compared
/// without revealing either.
std::string fingerprint(std::span<std::byte const> bytes);
std::string fingerprint(std::span<unsigned char const> bytes);

}  // namespace norvo_secret
