#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "keystore/file_store.hpp"
#include "keystore/key_store.hpp"
#include "keystore/material.hpp"
#include "machine/identity/identity_error.hpp"
#include "machine/identity/mint_guard.hpp"

namespace norvo_machine::identity {

/// Where the identity key was found.
enum class Place { files, keychain };

/// Where the program entry chose to keep keys: the key files of the config folder, or a
/// keychain store (bounded by the caller), with or without moving file keys into it.
struct KeyPlace {
    norvo_keystore::KeyStorePtr keychain{};  // null: files
    bool move_files = true;

    static KeyPlace files() { return {}; }

    static KeyPlace in_keychain(norvo_keystore::KeyStorePtr store, bool move_files = true) {
        return {.keychain = std::move(store), .move_files = move_files};
    }

    /// The user's keychain, each call on a thread of its own and given up after 8 seconds.
    static KeyPlace default_keychain(bool move_files = true);
};

/// An Ed25519 public key and signature.
using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

/// The machine's three keys: the Ed25519 identity key, the X25519 box key and the
/// HMAC-SHA256 capabilities key. Read-only once loaded; safe to share between threads. Every
/// key byte is wiped when the value goes.
class Identity {
public:
    /// Reads the keys of `config` from `place` and makes any that is missing: the box and
    /// capabilities keys silently, the identity key only when neither `ran_here` nor `guard`
    /// objects. A failing capabilities key does not fail the load (see `capabilities_key`).
    /// Blocks the calling thread.
    static IdentityResult<Identity> load_or_create_guarded(std::filesystem::path const& config,
                                                           MintGuard const& guard,
                                                           KeyPlace const& place);

    /// An identity from given key bytes, for tests and tools that hold keys in memory.
    static Identity from_keys(norvo_keystore::Material seed, norvo_keystore::Material box,
                              std::expected<norvo_keystore::Material, std::string> capabilities,
                              Place place = Place::files);

    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;
    ~Identity() = default;

    /// The Ed25519 public key, and the same in unpadded base64url (43 characters).
    PublicKey const& public_key() const { return public_key_; }

    std::string public_key_text() const;

    /// The pure Ed25519 signature (no prehash, no context) of `message`.
    Signature sign(std::span<unsigned char const> message) const;
    Signature sign(std::string_view message) const;

    /// The X25519 public key of the box key, unpadded base64url (43 characters).
    std::string box_public() const;

    /// The identity key's signature over "norvo.v1 box-key\n" and `box_public`, in unpadded
    /// base64url (86 characters).
    std::string box_sig() const;

    /// The box key's 32 secret bytes.
    norvo_keystore::Material const& box_secret() const { return box_; }

    /// The HMAC-SHA256 secret of the capabilities key, or the text of the error that kept it
    /// from loading.
    std::expected<std::span<std::byte const, 32>, std::string> capabilities_key() const;

    Place place() const { return place_; }

private:
    struct KeyFree {
        void operator()(void* key) const noexcept;
    };

    Identity() = default;

    norvo_keystore::Material seed_{std::array<std::byte, 32>{}};
    std::unique_ptr<void, KeyFree> signing_{};  // EVP_PKEY
    PublicKey public_key_{};
    norvo_keystore::Material box_{std::array<std::byte, 32>{}};
    std::expected<norvo_keystore::Material, std::string> capabilities_{std::unexpect, ""};
    Place place_ = Place::files;
};

/// 32 new random bytes in the account's key file, or the key that another process wrote there
/// first. Fails with `random`, or the file store's error converted.
IdentityResult<norvo_keystore::Material> create_once(norvo_keystore::file::FileStore const& files,
                                                     norvo_keystore::Account account);

/// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`.
bool verify(PublicKey const& public_key, std::span<unsigned char const> message,
            std::span<unsigned char const> signature);

}  // namespace norvo_machine::identity
