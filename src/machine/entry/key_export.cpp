/*
 * Moves keys from the keychain to key files in an order that keeps a stored copy of each key
 * throughout. `key_export` reads all keys into memory, checks them against existing files, asks,
 * writes and verifies the files, writes the marker, and removes the keychain items last. The
 * marker is what makes `key_place` choose files on later runs, so it has to exist before the
 * keychain is emptied.
 */
#include "machine/entry/key_export.hpp"

#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "keystore/account.hpp"
#include "keystore/detail/display_path.hpp"
#include "machine/entry/confirm.hpp"
#include "machine/entry/key_place.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"
#include "secret/fingerprint.hpp"

namespace norvo_machine::entry {

namespace {

namespace ks = norvo_keystore;
namespace sys = norvo_platform::sys;

// A key as read from the keychain, held in memory for the whole export: it is compared, written,
// verified and finally printed as a fingerprint from this copy.
struct Found {
    ks::Account account;
    ks::Material material;
};

Failure store_failure(ks::StoreError const& error) { return Failure{error.message()}; }

std::string fingerprint(ks::Material const& material) {
    return norvo_secret::fingerprint(material.bytes());
}

// A key file that already holds another key must not be overwritten: the server may know
// either one. Missing files and retired ones are replaced.
std::expected<void, Failure> check_file(ks::file::FileStore const& files, Found const& found) {
    auto in_file = files.get(found.account);
    if (!in_file) {
        if (in_file.error().kind == ks::StoreErrorKind::moved) {
            return {};
        }
        return std::unexpected(store_failure(in_file.error()));
    }
    if (!*in_file) {
        return {};
    }
    // Fingerprints are compared, not raw bytes, and the same two values then let the message name
    // both keys without revealing them.
    auto const file_print = fingerprint(**in_file);
    auto const keychain_print = fingerprint(found.material);
    if (file_print == keychain_print) {
        return {};
    }
    return std::unexpected(store_failure(ks::StoreError::damaged(fmt::format(
        "the {} key differs between {} ({}) and the keychain ({}); nothing was changed: keep the "
        "one the server knows and remove the other",
        ks::account_name(found.account), ks::detail::display_path(files.path(found.account)),
        file_print, keychain_print))));
}

std::expected<void, Failure> write_file(ks::file::FileStore const& files, Found const& found) {
    auto const path = files.path(found.account);
    if (auto put = files.replace(found.account, found.material.bytes()); !put) {
        return std::unexpected(store_failure(put.error()));
    }
    // A write that reports success is not enough, since the keychain item is deleted later; the
    // file must give back a key with the same fingerprint.
    auto read_back = files.get(found.account);
    if (!read_back) {
        return std::unexpected(store_failure(read_back.error()));
    }
    // The read-back copy is a Material, wiped when it goes.
    if (!*read_back || fingerprint(**read_back) != fingerprint(found.material)) {
        return std::unexpected(
            Failure{fmt::format("{} was not written back whole; the keychain item is kept",
                                ks::detail::display_path(path))});
    }
    return {};
}

}  // namespace

std::expected<void, Failure> write_keys_in_files_marker(std::filesystem::path const& path) {
    // Replaced whole: a link planted at the marker's name, symbolic or hard, is replaced, so a
    // run with another user's rights never writes the file it names.
    auto written = norvo_platform::replace_file(path, "files\n", {.mode = 0600});
    if (!written && !written.error().in_place()) {
        auto cause = written.error().error;
        // The path is already the failure's message, so it is cleared here to keep it from
        // appearing twice in the text.
        cause.path.clear();
        return std::unexpected(
            Failure::with_cause(ks::detail::display_path(path), cause.message()));
    }
    return {};
}

Status key_export(std::filesystem::path const& config, bool yes, KeyExportPlaces const& places,
                  Console& console) {
    // All lookups finish before anything changes, so a keychain that cannot be read ends the
    // export with nothing written.
    std::vector<Found> found;
    for (auto account : ks::all_accounts) {
        auto lookup = places.keychain.get(account);
        if (!lookup) {
            return std::unexpected(store_failure(lookup.error()));
        }
        if (*lookup) {
            found.push_back(Found{account, std::move(**lookup)});
        }
    }
    // Every key is checked before the first write; otherwise a conflict on the second key would
    // show up after the first file had been replaced.
    for (auto const& key : found) {
        NORVO_TRY(check_file(places.files, key));
    }

    // Finding no key does not end the command: there is no question and the loops below do
    // nothing, but the marker is still written and the status is 0.
    if (found.empty()) {
        console.out << "No NORVO key is in the keychain.\n";
    } else {
        std::string names;
        for (auto const& key : found) {
            if (!names.empty()) {
                names += ", ";
            }
            names += ks::account_name(key.account);
        }
        console.out << fmt::format(
            "This writes the keys {} to 0600 files in {}, removes them from the keychain, and "
            "keeps them in files from now on.\n",
            names, ks::detail::display_path(config));
        // The question goes to standard error, so the plan is flushed first to appear above it.
        console.out.flush();
        if (!yes) {
            // Without a terminal `confirm` fails, and that failure is passed on with the hint to
            // use `--yes`; it is not taken as a "no".
            bool const agreed =
                NORVO_TRY(confirm(console, "Export the keys?", "norvo key export --yes"));
            if (!agreed) {
                console.out << "Nothing changed.\n";
                return 1;
            }
        }
    }

    for (auto const& key : found) {
        NORVO_TRY(write_file(places.files, key));
    }
    // Written after the files and before the removals. If the program stops right after this,
    // later runs use the verified files; were the items removed first, a stop could leave
    // `key_place` still choosing a keychain that no longer holds the keys.
    NORVO_TRY(places.write_marker(config / keys_in_files_marker));
    for (auto const& key : found) {
        if (auto gone = places.keychain.remove(key.account); !gone) {
            return std::unexpected(store_failure(gone.error()));
        }
    }
    // The keychain items are gone by now, so the fingerprints come from the copies in `found`.
    for (auto const& key : found) {
        console.out << fmt::format("  {} {}\n",
                                   ks::detail::display_path(places.files.path(key.account)),
                                   fingerprint(key.material));
    }
    console.out << "The keys stay in files. Restart NORVO so the running program reads them "
                   "there.\n";
    return 0;
}

}  // namespace norvo_machine::entry
