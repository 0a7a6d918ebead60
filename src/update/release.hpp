#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "update/artifact_target.hpp"
#include "update/instant.hpp"
#include "update/release_error.hpp"
#include "update/version.hpp"

namespace norvo_update::release {

/// One downloadable file of a release.
struct Artifact {
    std::string id;
    std::string component;
    std::string platform;
    std::string architecture;
    std::string format;
    std::string file;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> os_min{};
    bool notarized = false;
    bool offer = false;
    bool update = false;
};

struct Notes {
    std::string summary;
    std::optional<std::string> url{};
};

struct MacSelfUpdate {
    std::string machine;
    std::string app;
};

struct SelfUpdate {
    std::optional<MacSelfUpdate> macos{};
};

/// What `Release::check` judges a release against.
struct CheckContext {
    Version installed{};
    Version updater{};
    std::uint64_t accepted_metadata_version = 0;
    Instant now{};
};

/// The signed content of release.json.
struct Release {
    std::uint32_t schema_version = 0;
    std::string product;
    std::string channel;
    std::uint64_t metadata_version = 0;
    std::string version;
    std::string published_at;
    std::string expires_at;
    std::optional<std::string> min_updater{};
    bool allow_downgrade = false;
    std::uint32_t agreement_version = 0;
    std::optional<Notes> notes{};
    std::vector<Artifact> artifacts{};
    std::optional<SelfUpdate> self_update{};

    /// The structural rules every signed release must meet; the first broken one.
    ReleaseResult<void> validate() const;
    /// Whether this release may be installed here and now (expiry, replay, version order,
    /// minimum updater, in that order).
    ReleaseResult<void> check(CheckContext const& context) const;
    /// The one updatable artifact for the component, platform and architecture, else the
    /// macOS self-update's choice for "machine" and "app", else `NoArtifact`.
    ReleaseResult<Artifact const*> update_for(std::string_view component, std::string_view platform,
                                              std::string_view architecture) const;
    /// The artifact that `self_update.macos` names for "machine" or "app".
    Artifact const* self_update_for(std::string_view component) const;
    ReleaseResult<void> validate_universal2() const;
    ReleaseResult<void> validate_self_update() const;
    /// The download target of one of this release's artifacts.
    ArtifactTarget target(Artifact const& artifact) const;
};

}  // namespace norvo_update::release

template <>
struct norvo_json::Codec<norvo_update::release::Artifact> {
    static Result<norvo_update::release::Artifact> read(boost::json::value const& v);
};

template <>
struct norvo_json::Codec<norvo_update::release::Notes> {
    static Result<norvo_update::release::Notes> read(boost::json::value const& v);
};

template <>
struct norvo_json::Codec<norvo_update::release::MacSelfUpdate> {
    static Result<norvo_update::release::MacSelfUpdate> read(boost::json::value const& v);
};

template <>
struct norvo_json::Codec<norvo_update::release::SelfUpdate> {
    static Result<norvo_update::release::SelfUpdate> read(boost::json::value const& v);
};

template <>
struct norvo_json::Codec<norvo_update::release::Release> {
    static Result<norvo_update::release::Release> read(boost::json::value const& v);
};
