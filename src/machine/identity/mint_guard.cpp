/*
 * Decides whether a new identity key may be made, from look-ups in the file system and facts about
 * the process. `mint_guard` collects the folders to watch and a possible refusal, `check` applies
 * them later, and `ran_here` looks for traces of an earlier run.
 */
#include "machine/identity/mint_guard.hpp"

#include <system_error>

namespace norvo_machine::identity {
namespace {

// A dangling symbolic link counts as existing, because the link itself is examined.
bool exists_no_follow(std::filesystem::path const& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status);
}

}  // namespace

IdentityResult<void> MintGuard::check(std::filesystem::path const& identity_path) const {
    for (auto const& other : others) {
        auto candidate = other / "identity.key";
        // Paths are compared as written, without resolving links or `..`.
        if (candidate == identity_path) {
            continue;
        }
        if (exists_no_follow(candidate)) {
            return std::unexpected(IdentityError::elsewhere(identity_path, candidate));
        }
    }
    // Tested last, so a key found in another folder is reported in preference to the refusal.
    if (refusal) {
        return std::unexpected(IdentityError::mint_refused(identity_path, *refusal));
    }
    return {};
}

MintGuard mint_guard(norvo_platform::Facts const& facts, std::filesystem::path const& config,
                     bool custom) {
    MintGuard guard;
    if (custom) {
        return guard;
    }
    if (facts.home) {
        auto usual = *facts.home / ".config" / "norvo";
        if (usual != config) {
            guard.others.push_back(std::move(usual));
        }
    }
    if (facts.invoking.kind == norvo_platform::Invoking::Kind::plain_root) {
        guard.refusal = std::string(plain_root_refusal);
    }
    return guard;
}

std::optional<std::filesystem::path> ran_here(std::filesystem::path const& config) {
    for (char const* name : {"box.key", "status.json"}) {
        auto path = config / name;
        if (exists_no_follow(path)) {
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace norvo_machine::identity
