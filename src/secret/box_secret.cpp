/*
 * Keeps the key in one heap block owned through a wiping deleter, so a move passes on the pointer
 * and leaves no second copy to clear.
 */
#include "secret/box_secret.hpp"

#include <algorithm>
#include <openssl/crypto.h>

#include "base/assert.hpp"

namespace norvo_secret {

void BoxSecret::Wipe::operator()(Bytes* bytes) const noexcept {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    delete bytes;
}

BoxSecret::BoxSecret(std::span<unsigned char const, size> bytes) : bytes_(new Bytes{}) {
    std::copy(bytes.begin(), bytes.end(), bytes_->begin());
}

BoxSecret::BoxSecret(std::span<std::byte const, size> bytes)
    : BoxSecret(std::span<unsigned char const, size>(
          reinterpret_cast<unsigned char const*>(bytes.data()), size)) {}

std::span<unsigned char const, BoxSecret::size> BoxSecret::bytes() const {
    // Null only after a move, since both public constructors end up allocating the block.
    NORVO_ASSERT(bytes_ != nullptr);
    return std::span<unsigned char const, size>(*bytes_);
}

}  // namespace norvo_secret
