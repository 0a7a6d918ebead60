#include "machine/identity/identity.hpp"

#include <cerrno>
#include <cstring>
#include <openssl/evp.h>

#include "base/assert.hpp"
#include "base/base64.hpp"
#include "base/result.hpp"
#include "keystore/bounded.hpp"
#include "keystore/keychain_store.hpp"
#include "keystore/moving.hpp"

namespace norvo_machine::identity {

namespace ks = norvo_keystore;

namespace {

constexpr std::string_view box_label = "norvo.v1 box-key\n";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey raw_private(int type, std::span<std::byte const, 32> bytes) {
    return Pkey(
        EVP_PKEY_new_raw_private_key(
            type, nullptr, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()),
        &EVP_PKEY_free);
}

PublicKey raw_public(EVP_PKEY* key) {
    PublicKey out{};
    std::size_t len = out.size();
    NORVO_ASSERT(EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size());
    return out;
}

// Reads the account, creating it when missing.
IdentityResult<ks::Material> read_or_create(ks::file::FileStore const& files, ks::Account account) {
    auto found = files.get(account);
    if (!found) {
        return std::unexpected(IdentityError::from_store(std::move(found).error()));
    }
    if (*found) {
        return std::move(**found);
    }
    return create_once(files, account);
}

IdentityResult<Identity> load_files(std::filesystem::path const& config, MintGuard const& guard) {
    ks::file::FileStore files(config);
    auto const p = files.path(ks::Account::identity);

    auto first = files.get(ks::Account::identity);
    if (!first) {
        return std::unexpected(IdentityError::from_store(std::move(first).error()));
    }
    std::optional<ks::Material> seed = std::move(*first);
    if (!seed) {
        if (auto evidence = ran_here(config)) {
            // Another process may have made the keys between our look-up and the evidence.
            auto again = files.get(ks::Account::identity);
            if (!again) {
                return std::unexpected(IdentityError::from_store(std::move(again).error()));
            }
            if (!*again) {
                return std::unexpected(IdentityError::lost(p, *evidence));
            }
            seed = std::move(**again);
        } else {
            NORVO_TRY(guard.check(p));
            seed = NORVO_TRY(create_once(files, ks::Account::identity));
        }
    }
    auto box = NORVO_TRY(read_or_create(files, ks::Account::box));
    std::expected<ks::Material, std::string> capabilities{std::unexpect, ""};
    if (auto c = read_or_create(files, ks::Account::capabilities)) {
        capabilities = std::move(*c);
    } else {
        capabilities = std::unexpected(c.error().message());
    }
    return Identity::from_keys(std::move(*seed), std::move(box), std::move(capabilities),
                               Place::files);
}

ks::Result<ks::Material> find_or_create(ks::file::FileStore const& files, ks::KeyStore const& store,
                                        ks::Account account, ks::moving::KeyFile key_file) {
    auto found = ks::moving::find(files, store, account, key_file);
    if (!found) {
        return std::unexpected(std::move(found).error());
    }
    if (*found) {
        return std::move((*found)->material);
    }
    return ks::moving::create(files, store, account);
}

IdentityResult<Identity> load_keychain(std::filesystem::path const& config, MintGuard const& guard,
                                       KeyPlace const& place) {
    ks::file::FileStore files(config);
    ks::KeyStore const& store = *place.keychain;
    auto const key_file = place.move_files ? ks::moving::KeyFile::move : ks::moving::KeyFile::keep;
    auto const p = files.path(ks::Account::identity);

    auto found = ks::moving::find(files, store, ks::Account::identity, key_file);
    if (!found) {
        return std::unexpected(IdentityError::from_store(std::move(found).error()));
    }
    std::optional<ks::Material> seed;
    Place where = Place::keychain;
    if (*found) {
        where = (*found)->kind == ks::StoreKind::file ? Place::files : Place::keychain;
        seed = std::move((*found)->material);
    } else {
        if (auto evidence = ran_here(config)) {
            return std::unexpected(IdentityError::lost(p, *evidence));
        }
        NORVO_TRY(guard.check(p));
        auto made = ks::moving::create(files, store, ks::Account::identity);
        if (!made) {
            return std::unexpected(IdentityError::from_store(std::move(made).error()));
        }
        seed = std::move(*made);
    }
    auto box = find_or_create(files, store, ks::Account::box, key_file);
    if (!box) {
        return std::unexpected(IdentityError::from_store(std::move(box).error()));
    }
    std::expected<ks::Material, std::string> capabilities{std::unexpect, ""};
    if (auto c = find_or_create(files, store, ks::Account::capabilities, key_file)) {
        capabilities = std::move(*c);
    } else {
        capabilities = std::unexpected(c.error().message());
    }
    return Identity::from_keys(std::move(*seed), std::move(*box), std::move(capabilities), where);
}

}  // namespace

KeyPlace KeyPlace::default_keychain(bool move_files) {
    return in_keychain(
        std::make_shared<ks::bounded::Bounded>(ks::keychain::KeychainStore::open_default()),
        move_files);
}

void Identity::KeyFree::operator()(void* key) const noexcept {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

IdentityResult<Identity> Identity::load_or_create_guarded(std::filesystem::path const& config,
                                                          MintGuard const& guard,
                                                          KeyPlace const& place) {
    if (place.keychain) {
        return load_keychain(config, guard, place);
    }
    return load_files(config, guard);
}

Identity Identity::from_keys(ks::Material seed, ks::Material box,
                             std::expected<ks::Material, std::string> capabilities, Place place) {
    Identity id;
    auto key = raw_private(EVP_PKEY_ED25519, seed.bytes());
    NORVO_ASSERT(key != nullptr);
    id.public_key_ = raw_public(key.get());
    id.signing_.reset(key.release());
    id.seed_ = std::move(seed);
    id.box_ = std::move(box);
    id.capabilities_ = std::move(capabilities);
    id.place_ = place;
    return id;
}

std::string Identity::public_key_text() const { return norvo_base::b64(public_key_); }

Signature Identity::sign(std::span<unsigned char const> message) const {
    Signature out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = out.size();
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                                 static_cast<EVP_PKEY*>(signing_.get())) == 1 &&
              EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) == 1 &&
              len == out.size();
    NORVO_ASSERT(ok && "signature operation failed");
    return out;
}

Signature Identity::sign(std::string_view message) const {
    return sign(std::span<unsigned char const>(
        reinterpret_cast<unsigned char const*>(message.data()), message.size()));
}

std::string Identity::box_public() const {
    // OpenSSL clamps its own copy of the scalar and wipes it when the key is freed.
    auto key = raw_private(EVP_PKEY_X25519, box_.bytes());
    NORVO_ASSERT(key != nullptr);
    return norvo_base::b64(raw_public(key.get()));
}

std::string Identity::box_sig() const {
    std::string text(box_label);
    text += box_public();
    return norvo_base::b64(sign(text));
}

std::expected<std::span<std::byte const, 32>, std::string> Identity::capabilities_key() const {
    if (!capabilities_) {
        return std::unexpected(capabilities_.error());
    }
    return capabilities_->bytes();
}

IdentityResult<ks::Material> create_once(ks::file::FileStore const& files, ks::Account account) {
    auto fresh = ks::Material::random();
    if (!fresh) {
        return std::unexpected(IdentityError::random(fresh.error().text));
    }
    auto set = files.set(account, *fresh);
    if (set) {
        return std::move(*fresh);
    }
    if (set.error().kind != ks::StoreErrorKind::exists) {
        return std::unexpected(IdentityError::from_store(std::move(set).error()));
    }
    // Another process made the key in between: adopt its key (ours is wiped when it goes).
    auto theirs = files.get(account);
    if (!theirs) {
        return std::unexpected(IdentityError::from_store(std::move(theirs).error()));
    }
    if (!*theirs) {
        return std::unexpected(IdentityError::io_error(
            files.path(account), ks::IoError{.code = EEXIST, .text = "entity already exists"}));
    }
    return std::move(**theirs);
}

bool verify(PublicKey const& public_key, std::span<unsigned char const> message,
            std::span<unsigned char const> signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                         public_key.size()),
             &EVP_PKEY_free);
    if (!key) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return ctx != nullptr &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace norvo_machine::identity
