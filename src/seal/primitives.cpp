/*
 * Wraps OpenSSL's X25519, HMAC and AES-256-GCM, and the base64url codec, behind functions that
 * work on byte spans. Bad input comes back as a SealError or an empty optional, while OpenSSL
 * calls that are expected to succeed go through NORVO_ASSERT. Both X25519 functions load their
 * secret through `private_key`, and both halves of HKDF run on `hmac_sha256`. No mutable state is
 * shared between calls, and OpenSSL objects are freed by their unique_ptr on each way out.
 */
#include "seal/primitives.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/assert.hpp"
#include "base/base64.hpp"

namespace norvo_seal {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The most one GCM nonce may seal: 2^39 - 256 bits.
constexpr std::uint64_t gcm_max_plaintext = (std::uint64_t{1} << 36) - 32;

// EVP's update calls take an int length, so long inputs go in slices.
constexpr std::size_t update_slice = 1 << 30;

// Fixes the bits that X25519 prescribes for a scalar: 248 clears the low three, making it a
// multiple of 8, 127 clears the top bit, and 64 sets the one below. A last byte of 0x00 becomes
// 0x40, and 0xff becomes 0x7f.
WipedKey clamp(std::span<unsigned char const, 32> secret) {
    WipedKey k;
    std::copy(secret.begin(), secret.end(), k.bytes.begin());
    k.bytes[0] &= 248;
    k.bytes[31] &= 127;
    k.bytes[31] |= 64;
    return k;
}

Pkey private_key(std::span<unsigned char const, 32> secret) {
    // OpenSSL keeps its own copy of the key, so this one can be wiped when the function returns.
    WipedKey clamped = clamp(secret);
    Pkey key{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.bytes.data(),
                                          clamped.bytes.size())};
    NORVO_ASSERT(key != nullptr);
    return key;
}

std::vector<unsigned char> hmac_sha256(std::span<unsigned char const> key,
                                       std::span<unsigned char const> data) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
    static unsigned char const empty = 0;
    unsigned char const* key_data = key.empty() ? &empty : key.data();
    unsigned char* r = HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), data.data(),
                            data.size(), out.data(), &len);
    NORVO_ASSERT(r != nullptr && len == 32);
    out.resize(len);
    return out;
}

}  // namespace

std::string b64(std::span<unsigned char const> bytes) { return norvo_base::b64(bytes); }

SealResult<std::vector<unsigned char>> unb64(std::string_view text) {
    auto bytes = norvo_base::unb64(text);
    if (!bytes) {
        return std::unexpected(SealError::bad_key("not base64url"));
    }
    std::vector<unsigned char> out(bytes->size());
    std::transform(bytes->begin(), bytes->end(), out.begin(),
                   [](std::byte b) { return static_cast<unsigned char>(b); });
    return out;
}

SealResult<Key> unb64_key(std::string_view text) {
    auto bytes = NORVO_TRY(unb64(text));
    // 43 characters of base64url decode to 32 bytes, while 44 give 33 and are refused here. Text
    // that does not decode has already returned its own error above.
    if (bytes.size() != 32) {
        return std::unexpected(SealError::bad_key("not 32 bytes"));
    }
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::optional<Key> x25519(std::span<unsigned char const, 32> secret,
                          std::span<unsigned char const, 32> peer) {
    Pkey own = private_key(secret);
    Pkey other{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size())};
    NORVO_ASSERT(other != nullptr);
    PkeyCtx ctx{EVP_PKEY_CTX_new(own.get(), nullptr)};
    NORVO_ASSERT(ctx != nullptr);
    NORVO_ASSERT(EVP_PKEY_derive_init(ctx.get()) == 1);
    NORVO_ASSERT(EVP_PKEY_derive_set_peer(ctx.get(), other.get()) == 1);
    Key out{};
    // Read as the size of the buffer and then overwritten with the count written, so it must be
    // set before the derive call.
    std::size_t len = out.size();
    // OpenSSL refuses to derive when the shared value is all zeros (a low-order peer key).
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        wipe(out);
        return std::nullopt;
    }
    static Key const zeros{};
    // A second check for the all-zero result, so the refusal does not rest on the library alone.
    // The comparison takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(out.data(), zeros.data(), out.size()) == 0) {
        return std::nullopt;
    }
    return out;
}

Key x25519_public(std::span<unsigned char const, 32> secret) {
    Pkey own = private_key(secret);
    Key out{};
    std::size_t len = out.size();
    NORVO_ASSERT(EVP_PKEY_get_raw_public_key(own.get(), out.data(), &len) == 1 && len == 32);
    return out;
}

std::vector<unsigned char> hkdf_sha256(std::span<unsigned char const> salt,
                                       std::span<unsigned char const> ikm,
                                       std::span<unsigned char const> info, std::size_t length) {
    // The block counter is a single byte, so 255 blocks of 32 bytes, 8160 in all, is the most it
    // can number.
    NORVO_ASSERT(length <= 255 * 32);
    // Extract: an empty salt is the same HMAC key as 32 zero bytes.
    std::vector<unsigned char> prk = hmac_sha256(salt, ikm);
    std::vector<unsigned char> okm;
    // The loop overshoots `length` by at most 31 bytes, so this room keeps the vector from growing
    // and leaving key bytes behind in a freed buffer.
    okm.reserve(length + 32);
    std::vector<unsigned char> block;
    std::vector<unsigned char> input;
    for (unsigned counter = 1; okm.size() < length; ++counter) {
        // Each block is the HMAC of the previous block, `info` and the counter. The first has no
        // previous block, so `block` is still empty then.
        input.assign(block.begin(), block.end());
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(static_cast<unsigned char>(counter));
        // Wiped before the assignment below, which replaces the buffer without clearing it.
        wipe(block);
        block = hmac_sha256(prk, input);
        okm.insert(okm.end(), block.begin(), block.end());
    }
    wipe(prk);
    wipe(block);
    wipe(input);
    // Shrinking a vector does not clear what it drops, so the surplus is zeroed first: a length of
    // 12 takes one block and clears its last 20 bytes.
    std::fill(okm.begin() + static_cast<std::ptrdiff_t>(length), okm.end(), 0);
    okm.resize(length);
    return okm;
}

// The nonce is not part of the output, so the caller has to keep it for opening. It must not be
// used twice with one key, which would break GCM.
SealResult<std::vector<unsigned char>> aead_seal(std::span<unsigned char const, 32> key,
                                                 Nonce const& nonce,
                                                 std::span<unsigned char const> plaintext) {
    if (plaintext.size() > gcm_max_plaintext) {
        return std::unexpected(SealError::too_large());
    }
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    NORVO_ASSERT(ctx != nullptr);
    NORVO_ASSERT(
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1);
    // A 5-byte plaintext gives 21 bytes. An empty one skips the loop and gives the tag alone.
    std::vector<unsigned char> out(plaintext.size() + tag_size);
    std::size_t done = 0;
    while (done < plaintext.size()) {
        std::size_t n = std::min(update_slice, plaintext.size() - done);
        int written = 0;
        NORVO_ASSERT(EVP_EncryptUpdate(ctx.get(), out.data() + done, &written,
                                       plaintext.data() + done, static_cast<int>(n)) == 1);
        NORVO_ASSERT(static_cast<std::size_t>(written) == n);
        done += n;
    }
    int written = 0;
    // GCM works as a stream, so the final step has no bytes left to write. It must run before the
    // tag can be read.
    NORVO_ASSERT(EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &written) == 1 && written == 0);
    NORVO_ASSERT(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size,
                                     out.data() + plaintext.size()) == 1);
    return out;
}

SealResult<std::vector<unsigned char>> aead_open(std::span<unsigned char const, 32> key,
                                                 Nonce const& nonce,
                                                 std::span<unsigned char const> sealed) {
    if (sealed.size() < tag_size) {
        return std::unexpected(SealError::does_not_open());
    }
    std::size_t const body = sealed.size() - tag_size;
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    NORVO_ASSERT(ctx != nullptr);
    NORVO_ASSERT(
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1);
    std::vector<unsigned char> out(body);
    std::size_t done = 0;
    while (done < body) {
        std::size_t n = std::min(update_slice, body - done);
        int written = 0;
        NORVO_ASSERT(EVP_DecryptUpdate(ctx.get(), out.data() + done, &written, sealed.data() + done,
                                       static_cast<int>(n)) == 1);
        done += n;
    }
    // The tag is compared in constant time by OpenSSL's final step.
    NORVO_ASSERT(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size,
                                     const_cast<unsigned char*>(sealed.data() + body)) == 1);
    int written = 0;
    // Until this step succeeds `out` holds plaintext that nothing has vouched for, so no earlier
    // point may return it.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &written) != 1) {
        wipe(out);
        return std::unexpected(SealError::does_not_open());
    }
    return out;
}

void wipe(std::span<unsigned char> bytes) {
    // An empty span may carry a null pointer, which is kept from OpenSSL.
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

}  // namespace norvo_seal
