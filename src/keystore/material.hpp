#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "keystore/store_error.hpp"

namespace norvo_keystore {

/// 32 bytes of secret key material, held on the heap and overwritten with zeros when dropped.
/// Move-only: a copy is made only on purpose, with `duplicate`.
class Material {
public:
    static constexpr std::size_t size = 32;
    using Bytes = std::array<std::byte, size>;

    /// Wraps the given bytes (the caller still owns and wipes its own copy).
    explicit Material(std::span<std::byte const, size> bytes);

    /// 32 bytes from the system's random source, or `random` with the source's failure.
    static Result<Material> random();

    Material(Material&&) noexcept = default;
    Material& operator=(Material&&) noexcept = default;
    Material(Material const&) = delete;
    Material& operator=(Material const&) = delete;
    ~Material() = default;

    /// The key bytes. A moved-from value has none; asking for them is a bug.
    std::span<std::byte const, size> bytes() const;

    /// A second, independent copy, wiped when it is dropped like the first.
    Material duplicate() const;

private:
    struct Wipe {
        void operator()(Bytes* bytes) const noexcept;
    };

    std::unique_ptr<Bytes, Wipe> bytes_;
};

}  // namespace norvo_keystore
