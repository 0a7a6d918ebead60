/*
 * Decides whether an account's key comes from its file or from another store, and moves it from
 * the one to the other. A move has a fixed order: write to the store, read back, then retire the
 * file, so the file's copy is given up only once the store's is proven. `find` works with the keys
 * already present and `create` makes a new one; both finish through `settle`, which alone retires
 * the file and sets `moved`.
 */
#include "keystore/moving.hpp"

#include <fmt/format.h>

#include "keystore/detail/display_path.hpp"
#include "keystore/keychain_store.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_keystore::moving {

namespace {

using detail::display_path;

std::string fingerprint(Material const& material) {
    return norvo_secret::fingerprint(material.bytes());
}

FoundKey from_file(Material material) {
    return FoundKey{.material = std::move(material), .kind = StoreKind::file, .moved = false};
}

}  // namespace

Result<std::optional<FoundKey>> find(file::FileStore const& files, KeyStore const& store,
                                     Account account, KeyFile key_file) {
    auto const name = account_name(account);
    auto in_file = files.get(account);
    if (!in_file) {
        // A retired file is no failure: it means the store must hold the key. Other errors, such
        // as `bad_length`, end the search before the store is asked.
        if (in_file.error().kind != StoreErrorKind::moved) {
            return std::unexpected(std::move(in_file).error());
        }
        auto in_store = store.get(account);
        if (!in_store) {
            return std::unexpected(std::move(in_store).error());
        }
        if (!*in_store) {
            return std::unexpected(StoreError::damaged(fmt::format(
                "{} says the {} key moved to the keychain, and the keychain has no item {}/{}; "
                "restore it from a backup (`norvo key export` wrote one if you ran it)",
                display_path(files.path(account)), name, keychain::service, name)));
        }
        return FoundKey{.material = std::move(**in_store), .kind = store.backend(), .moved = false};
    }
    Lookup file_key = std::move(*in_file);

    // The store is asked even when the file has a key, so that two differing copies are noticed.
    auto in_store = store.get(account);
    if (!in_store) {
        // A file key stays usable without the keychain, even if a move was wanted. With no file
        // key the error is passed on, because an empty answer would claim that no key exists.
        if (file_key && in_store.error().kind == StoreErrorKind::unavailable) {
            return from_file(std::move(*file_key));
        }
        return std::unexpected(std::move(in_store).error());
    }
    Lookup store_key = std::move(*in_store);

    if (!file_key) {
        if (!store_key) {
            return std::nullopt;
        }
        return FoundKey{.material = std::move(*store_key), .kind = store.backend(), .moved = false};
    }
    if (store_key) {
        auto const file_print = fingerprint(*file_key);
        auto const store_print = fingerprint(*store_key);
        if (file_print != store_print) {
            return std::unexpected(StoreError::damaged(fmt::format(
                "the {} key differs between {} ({}) and the keychain ({}); nothing was changed: "
                "keep the one the server knows and remove the other",
                name, display_path(files.path(account)), file_print, store_print)));
        }
        store_key.reset();
        // A move that stopped between `set` and `retire` leaves two equal copies. The next `find`
        // with `KeyFile::move` finishes it here, without a second `set`, which would fail with
        // `exists`.
        if (key_file == KeyFile::move) {
            return settle(files, store, account, std::move(*file_key));
        }
        return from_file(std::move(*file_key));
    }
    if (key_file == KeyFile::keep) {
        return from_file(std::move(*file_key));
    }
    if (auto put = store.set(account, *file_key); !put) {
        return std::unexpected(std::move(put).error());
    }
    return settle(files, store, account, std::move(*file_key));
}

Result<FoundKey> settle(file::FileStore const& files, KeyStore const& store, Account account,
                        Material material) {
    // `retire` replaces the file's key bytes, so the store must first prove that it returns the
    // same key.
    auto read_back = store.get(account);
    if (!read_back) {
        return std::unexpected(std::move(read_back).error());
    }
    auto const print = fingerprint(material);
    if (!*read_back || fingerprint(**read_back) != print) {
        return std::unexpected(StoreError::damaged(fmt::format(
            "the {} key read back from the keychain is not the one written; the file was kept",
            account_name(account))));
    }
    read_back->reset();
    if (auto retired = files.retire(account, store.backend(), print); !retired) {
        return std::unexpected(std::move(retired).error());
    }
    return FoundKey{.material = std::move(material), .kind = store.backend(), .moved = true};
}

Result<Material> create(file::FileStore const& files, KeyStore const& store, Account account) {
    auto fresh = Material::random();
    if (!fresh) {
        return std::unexpected(std::move(fresh).error());
    }
    auto put = store.set(account, *fresh);
    if (put) {
        // `settle` writes the retired line here too, so if the item is later lost, `find` reports
        // `damaged` instead of finding no key.
        auto settled = settle(files, store, account, std::move(*fresh));
        if (!settled) {
            return std::unexpected(std::move(settled).error());
        }
        return std::move(settled->material);
    }
    // The new key is not needed past this point.
    { [[maybe_unused]] auto drop = std::move(*fresh); }
    // `exists` means the store already had a key for the account; that key is returned, so callers
    // racing to create one end up with the same key.
    if (put.error().kind != StoreErrorKind::exists) {
        return std::unexpected(std::move(put).error());
    }
    auto held = store.get(account);
    if (!held) {
        return std::unexpected(std::move(held).error());
    }
    // Reached when the item was removed between `set` and `get`.
    if (!*held) {
        return std::unexpected(StoreError::damaged(fmt::format(
            "the keychain reported the {} key both present and absent", account_name(account))));
    }
    return std::move(**held);
}

}  // namespace norvo_keystore::moving
