/*
 * Hashes the bytes with SHA-256 and prints their count and the start of the digest; the std::byte
 * overload only recasts its span, so both overloads agree.
 */
#include "secret/fingerprint.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/assert.hpp"

namespace norvo_secret {

std::string fingerprint(std::span<unsigned char const> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    int ok =
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
    // SHA-256 over memory fails only when OpenSSL itself is broken.
    NORVO_ASSERT(ok == 1 && digest_len >= 4);
    // The 02 width keeps leading zeros: a byte 0x0a prints as "0a", so the hex part is always
    // eight digits.
    return fmt::format("{}:{:02x}{:02x}{:02x}{:02x}", bytes.size(), digest[0], digest[1], digest[2],
                       digest[3]);
}

std::string fingerprint(std::span<std::byte const> bytes) {
    return fingerprint(std::span<unsigned char const>(
        reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()));
}

}  // namespace norvo_secret
