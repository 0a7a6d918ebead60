/*
 * Gives tests Ed25519 keys to sign with, either freshly generated or made from a given secret.
 * Both constructors throw when OpenSSL yields no key, so a constructed object holds one. The
 * signing and public-key methods work on raw bytes, and the hex forms only encode their results.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <string_view>

#include "update/digest.hpp"

namespace norvo_update::testing {

/// An Ed25519 key pair minted for one test.
class TestKey {
public:
    TestKey() {
        EVP_PKEY* key = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
            throw std::runtime_error("keygen");
        }
        // Ownership passes to key_ only after keygen has succeeded; ctx frees itself on both
        // paths.
        key_.reset(key);
    }

    /// A key from its 32-byte secret.
    explicit TestKey(std::array<std::uint8_t, 32> const& secret) {
        // The public half follows from the secret, so the same 32 bytes give the same pair in
        // every run.
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32));
        if (!key_) {
            throw std::runtime_error("raw key");
        }
    }

    std::array<std::uint8_t, 32> public_bytes() const {
        std::array<std::uint8_t, 32> out{};
        // OpenSSL reads len as the room in the buffer and writes back the size used.
        std::size_t len = out.size();
        EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
        return out;
    }

    std::string public_hex() const { return hex_lower(public_bytes()); }

    std::array<std::uint8_t, 64> sign_bytes(std::string_view message) const {
        std::array<std::uint8_t, 64> sig{};
        std::size_t len = sig.size();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        // The digest argument must be null: Ed25519 does its own hashing and takes the message in
        // one call, not in pieces.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<unsigned char const*>(message.data()), message.size());
        return sig;
    }

    std::string sign_hex(std::string_view message) const { return hex_lower(sign_bytes(message)); }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };

    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace norvo_update::testing
