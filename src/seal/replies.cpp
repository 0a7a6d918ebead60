/*
 * Seals outgoing bytes with the reply key and turns them into prefixed base64url text. Chunks and
 * the result share that key, so their nonces differ in the first byte; AES-GCM loses its
 * protection when a nonce repeats under one key.
 */
#include "seal/replies.hpp"

namespace norvo_seal {
namespace {

SealResult<std::string> seal_with(Key const& key, Nonce const& nonce,
                                  std::span<unsigned char const> bytes) {
    auto sealed = NORVO_TRY(aead_seal(key, nonce, bytes));
    std::string token{token_prefix};
    token += b64(sealed);
    return token;
}

}  // namespace

Nonce Replies::chunk_nonce(std::uint64_t seq) {
    Nonce nonce{};
    nonce[0] = 0x01;
    for (int i = 0; i < 8; ++i) {
        // For seq 0x0102, i = 6 puts 0x01 at index 10 and i = 7 puts 0x02 at index 11.
        nonce[4 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    }
    return nonce;
}

Nonce Replies::result_nonce() {
    Nonce nonce{};
    nonce[0] = 0x02;
    return nonce;
}

SealResult<std::string> Replies::seal_chunk(std::uint64_t seq,
                                            std::span<unsigned char const> bytes) const {
    return seal_with(key_.bytes, chunk_nonce(seq), bytes);
}

SealResult<std::string> Replies::seal_result(std::span<unsigned char const> bytes) const {
    return seal_with(key_.bytes, result_nonce(), bytes);
}

}  // namespace norvo_seal
