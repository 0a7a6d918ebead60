#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "seal/primitives.hpp"
#include "seal/seal_error.hpp"

namespace norvo_seal {

/// Seals what one sealed call sends back, so that only its caller can read it: each chunk of
/// streamed output under its own number, and the final result. The reply key is wiped when
/// the value goes.
class Replies {
public:
    explicit Replies(Key const& reply_key) : key_(reply_key) {}

    /// "norvo-sealed.v1." and the base64url of the sealed bytes, under the nonce 0x01, three
    /// zero bytes, then `seq` in 8 big-endian bytes. A call numbers its chunks from 0.
    SealResult<std::string> seal_chunk(std::uint64_t seq,
                                       std::span<unsigned char const> bytes) const;

    /// The same under the nonce 0x02 and eleven zero bytes. Fails only with `TooLarge`.
    SealResult<std::string> seal_result(std::span<unsigned char const> bytes) const;

    /// Nonces of the two kinds, shared with the caller's side.
    static Nonce chunk_nonce(std::uint64_t seq);
    static Nonce result_nonce();

private:
    WipedKey key_;
};

}  // namespace norvo_seal
