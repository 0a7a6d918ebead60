/*
 * Turns each reason the machine identity cannot load into one error value, and that value into
 * text for the user. The factories fill just the fields their kind uses, and `from_store` maps a
 * key store failure onto them or keeps it whole. `message` and `source` later choose by kind which
 * fields to read, so a new kind has to be handled in both places.
 */
#include "machine/identity/identity_error.hpp"

#include <fmt/format.h>

namespace norvo_machine::identity {
namespace {

// The folder a path stands in: its parent, or the path itself when it has none.
std::filesystem::path folder_of(std::filesystem::path const& path) {
    // `/srv/a/identity.key` gives `/srv/a`; a bare `identity.key` has an empty parent, which would
    // leave the option in the message without a value.
    auto parent = path.parent_path();
    return parent.empty() ? path : parent;
}

}  // namespace

IdentityError IdentityError::io_error(std::filesystem::path path, norvo_keystore::IoError source) {
    return {.kind = IdentityErrorKind::io, .path = std::move(path), .io = std::move(source)};
}

IdentityError IdentityError::bad_length(std::filesystem::path path, std::uint64_t len) {
    return {.kind = IdentityErrorKind::bad_length, .path = std::move(path), .len = len};
}

IdentityError IdentityError::lost(std::filesystem::path path, std::filesystem::path evidence) {
    return {
        .kind = IdentityErrorKind::lost, .path = std::move(path), .evidence = std::move(evidence)};
}

IdentityError IdentityError::elsewhere(std::filesystem::path path, std::filesystem::path other) {
    return {
        .kind = IdentityErrorKind::elsewhere, .path = std::move(path), .other = std::move(other)};
}

IdentityError IdentityError::mint_refused(std::filesystem::path path, std::string why) {
    return {
        .kind = IdentityErrorKind::mint_refused, .path = std::move(path), .text = std::move(why)};
}

IdentityError IdentityError::random(std::string text) {
    return {.kind = IdentityErrorKind::random, .text = std::move(text)};
}

IdentityError IdentityError::from_store(norvo_keystore::StoreError error) {
    using K = norvo_keystore::StoreErrorKind;
    switch (error.kind) {
        case K::io:
            return io_error(std::move(error.path), std::move(error.io));
        case K::bad_length:
            return bad_length(std::move(error.path), error.len);
        case K::random:
            return random(std::move(error.text));
        default:
            // The whole error is kept because `message` and `source` hand their questions on to it
            // for this kind.
            return {.kind = IdentityErrorKind::store, .store = std::move(error)};
    }
}

std::string IdentityError::message() const {
    switch (kind) {
        case IdentityErrorKind::io:
            return fmt::format("identity file {}: {}", path.string(), io.text);
        case IdentityErrorKind::bad_length:
            return fmt::format(
                "{} holds {} bytes, not 32. It is never replaced: restore it from a backup, or "
                "move it away to make this a new machine",
                path.string(), len);
        case IdentityErrorKind::lost:
            return fmt::format(
                "{} is missing, but {} shows this machine ran here before; a new key would be a "
                "new machine on the server. Restore identity.key from a backup, or move {} away "
                "to make this a new machine",
                path.string(), evidence.string(), evidence.string());
        case IdentityErrorKind::elsewhere:
            // The remedy names folders, not files: with `other` at
            // `/home/u/.config/norvo/identity.key`, the first option offered is `--config-dir
            // /home/u/.config/norvo`.
            return fmt::format(
                "{} is missing, and {} holds this host's machine key; a new key here would be a "
                "second machine on the server. Run with --config-dir {}, or pass --config-dir {} "
                "to make a new machine on purpose",
                path.string(), other.string(), folder_of(other).string(), folder_of(path).string());
        case IdentityErrorKind::mint_refused:
            return fmt::format("{} is missing and is not made here: {}", path.string(), text);
        case IdentityErrorKind::random:
            return fmt::format("no random source: {}", text);
        case IdentityErrorKind::store:
            // The fields are public, so a `store` kind can be built without its error; the fixed
            // text covers that.
            return store ? store->message() : std::string("key store failure");
    }
    // Reached only when `kind` holds a value outside the enumerators, since each of them returns
    // above.
    return "identity failure";
}

std::optional<norvo_keystore::IoError> IdentityError::source() const {
    // `io` is a plain member that exists for the other kinds too, so the kind decides whether it
    // means anything.
    if (kind == IdentityErrorKind::io) {
        return io;
    }
    if (kind == IdentityErrorKind::store && store) {
        return store->source();
    }
    return std::nullopt;
}

}  // namespace norvo_machine::identity
