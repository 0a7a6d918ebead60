#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "machine/update_seam/self_update.hpp"
#include "product/product.hpp"
#include "update-macos/desktop.hpp"
#include "update/file_system.hpp"
#include "update/instant.hpp"
#include "update/release_error.hpp"
#include "update/release_keys.hpp"
#include "update/version.hpp"

/// Whether a signed release may be installed here, and the checked download of its artifacts.
namespace norvo_machine::selfupdate {

using Accepted = update_seam::AcceptedRelease;

/// Why a release was not accepted: the release library's refusal, or another failure.
struct AcceptError {
    std::optional<norvo_update::release::ReleaseError> release{};
    std::string other{};

    std::string message() const;
};

/// What acceptance compares against: this program's version and keys, and the clock.
struct AcceptContext {
    std::vector<norvo_product::ReleaseKey> keys{};
    norvo_update::release::Version installed{};
    std::function<norvo_update::release::Instant()> now{};

    /// This program's own: the product's keys, its version and the system clock.
    static AcceptContext program();
};

std::expected<norvo_update::release::ReleaseKeys, std::string> release_keys(
    std::vector<norvo_product::ReleaseKey> const& keys);

std::expected<Accepted, AcceptError> accept_with(std::filesystem::path const& config,
                                                 std::string bytes, std::string const& platform,
                                                 std::string const& architecture, bool again,
                                                 AcceptContext const& context);

/// `release.json` of a stage folder, accepted for `platform` and `architecture`.
std::expected<Accepted, std::string> accept_stage(std::filesystem::path const& config,
                                                  std::filesystem::path const& stage, bool again,
                                                  std::string const& platform,
                                                  std::string const& architecture,
                                                  AcceptContext const& context);

/// The highest metadata version accepted so far; 0 without a record.
std::expected<std::uint64_t, std::string> last_accepted(std::filesystem::path const& config);
/// Raises the record (flushed); a value not above it changes nothing.
std::expected<void, std::string> record_accepted(
    std::filesystem::path const& config, std::uint64_t metadata_version,
    norvo_update::FileSystem const& fs = norvo_update::real_file_system());

/// Where an artifact comes from: a stage folder, else its URL (tests may point it elsewhere).
struct FetchOptions {
    std::optional<std::filesystem::path> stage{};
    std::chrono::nanoseconds timeout = std::chrono::seconds(600);
};

/// Fetches the artifact into `into`, created new (0600, a stale one unlinked first, links not
/// followed) and hashed while written; checks its length and SHA-256. Any failure removes the
/// file. On success the file is flushed and closed, with mode `mode`.
boost::asio::awaitable<std::expected<void, std::string>> fetch_checked(
    norvo_update::release::Artifact artifact, FetchOptions options, std::filesystem::path into,
    mode_t mode, norvo_update::FileSystem const& fs = norvo_update::real_file_system());

using InstallKind = norvo_update_macos::desktop::InstallKind;

/// The desktop layout decision for a program path; tests answer it from a temporary home.
using Layout = std::function<InstallKind(std::filesystem::path const&)>;

/// The decision with this process's own facts.
InstallKind program_layout(std::filesystem::path const& program);

/// Why this installation may not update itself (a package manager owns it, or its layout
/// forbids it), or nothing.
std::optional<std::string> cannot_install(std::filesystem::path const& program,
                                          Layout const& layout = program_layout);

}  // namespace norvo_machine::selfupdate
