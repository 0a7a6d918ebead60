#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace norvo_keystore::detail {

/// The short text by which keys are compared and shown: the length in bytes, a colon and the
/// first four bytes of the SHA-256 digest in lower-case hex, "32:66687aad" for 32 zero bytes.
std::string fingerprint(std::span<std::byte const> bytes);

}  // namespace norvo_keystore::detail
