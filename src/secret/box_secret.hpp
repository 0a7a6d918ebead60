#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace norvo_secret {

/// The 32 secret bytes of an X25519 box key in a heap block of their own. The bytes are
/// overwritten with zeros (in a way the compiler may not remove) before the block is released.
/// Move-only, so that the only copies are the ones made on purpose.
class BoxSecret {
public:
    static constexpr std::size_t size = 32;
    using Bytes = std::array<unsigned char, size>;

    /// Copies `bytes` into a fresh block; the caller still owns (and wipes) its own copy.
    explicit BoxSecret(std::span<unsigned char const, size> bytes);
    explicit BoxSecret(std::span<std::byte const, size> bytes);

    BoxSecret(BoxSecret&&) noexcept = default;
    BoxSecret& operator=(BoxSecret&&) noexcept = default;
    BoxSecret(BoxSecret const&) = delete;
    BoxSecret& operator=(BoxSecret const&) = delete;
    ~BoxSecret() = default;

    /// The secret bytes. A moved-from value has none; asking for them is a bug.
    std::span<unsigned char const, size> bytes() const;

private:
    struct Wipe {
        void operator()(Bytes* bytes) const noexcept;
    };

    std::unique_ptr<Bytes, Wipe> bytes_;
};

}  // namespace norvo_secret
