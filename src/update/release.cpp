/*
 * Decodes a release document, checks it and picks the artifact to install. The codecs at the end
 * settle the JSON shape; Release::validate then tests the document against itself, and
 * Release::check tests it against the clock, the installed version and the metadata version
 * accepted before. After that, update_for finds an artifact and target turns it into an
 * ArtifactTarget. The steps do not call one another, so the caller must run them in that order:
 * the lookups by id rely on the uniqueness that validate establishes.
 */
#include "update/release.hpp"

#include <fmt/format.h>

#include "base/white_space.hpp"
#include "update/path_segment.hpp"

namespace norvo_update::release {

namespace {

bool url_is_https(std::string_view url) {
    return url.size() >= 8 && url.starts_with("https://") && !has_control(url);
}

// Stricter than is_hex_digest, which also takes A to F. With one spelling per digest, two digests
// can be compared as plain text.
bool lowercase_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Expects a version that validate has already parsed, since the text goes straight into the url
// comparison.
ReleaseResult<void> validate_artifact(Artifact const& a, std::string_view version) {
    // These values have to be single path components; file is also placed in the url suffix below,
    // where a slash would add a level.
    std::pair<char const*, std::string const*> const segments[] = {
        {"id", &a.id},
        {"component", &a.component},
        {"platform", &a.platform},
        {"architecture", &a.architecture},
        {"format", &a.format},
        {"file", &a.file},
    };
    for (auto [name, value] : segments) {
        if (auto ok = validate_segment(name, *value); !ok) {
            return std::unexpected(
                ReleaseError::field(fmt::format("artifact {}: {}", a.id, ok.error().message())));
        }
    }
    if (!url_is_https(a.url)) {
        return std::unexpected(
            ReleaseError::field(fmt::format("artifact {}: url is not https", a.id)));
    }
    // Version 1.4.0 with file "tool.zip" needs a url ending in "/v/1.4.0/tool.zip". Host and
    // leading path are left open, but nothing may follow the file name, so a query string at the
    // end is refused.
    if (!a.url.ends_with(fmt::format("/v/{}/{}", version, a.file))) {
        return std::unexpected(
            ReleaseError::field(fmt::format("artifact {}: url is not under v/{}/", a.id, version)));
    }
    if (a.size == 0) {
        return std::unexpected(ReleaseError::field(fmt::format("artifact {}: size is 0", a.id)));
    }
    if (!lowercase_digest(a.sha256)) {
        return std::unexpected(ReleaseError::field(
            fmt::format("artifact {}: sha256 is not 64 lowercase hex digits", a.id)));
    }
    return {};
}

}  // namespace

// Uses nothing but the document itself, so the answer does not change with time or machine;
// whatever depends on those belongs in check.
ReleaseResult<void> Release::validate() const {
    // Comes first because the remaining rules are written for schema 2.
    if (schema_version != 2) {
        return std::unexpected(
            ReleaseError{.kind = ReleaseError::Kind::Schema, .got = schema_version});
    }
    if (norvo_base::trim_space(product).empty()) {
        return std::unexpected(ReleaseError::field("product is empty"));
    }
    if (norvo_base::trim_space(channel).empty()) {
        return std::unexpected(ReleaseError::field("channel is empty"));
    }
    // The parsed value is dropped; the call is there to refuse text that is not a version. check
    // parses the same text again.
    NORVO_TRY(Version::from_str(version));
    if (min_updater) {
        NORVO_TRY(Version::from_str(*min_updater));
    }
    auto published = NORVO_TRY(instant(published_at));
    auto expires = NORVO_TRY(instant(expires_at));
    // Strict: a document whose two times are the same instant is refused too.
    if (!(published < expires)) {
        return std::unexpected(ReleaseError::field("expires_at is not after published_at"));
    }
    if (metadata_version == 0) {
        return std::unexpected(ReleaseError::field("metadata_version is 0"));
    }
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        NORVO_TRY(validate_artifact(artifacts[i], version));
        // Compares with the earlier artifacts only, so each pair is tested once: three artifacts
        // take 0 + 1 + 2 = 3 comparisons. Unique ids matter because self_update_for and
        // validate_self_update stop at the first match.
        for (std::size_t j = 0; j < i; ++j) {
            if (artifacts[j].id == artifacts[i].id) {
                return std::unexpected(
                    ReleaseError::field(fmt::format("artifact id {} twice", artifacts[i].id)));
            }
        }
    }
    NORVO_TRY(validate_universal2());
    return validate_self_update();
}

// Does not repeat validate, though it parses the times and versions it needs and returns an error
// if one fails. The order decides which error is seen: an expired document is reported as expired
// even when it is also a replay.
ReleaseResult<void> Release::check(CheckContext const& context) const {
    auto expires = NORVO_TRY(instant(expires_at));
    // The instant of expiry itself already counts as expired.
    if (context.now >= expires) {
        return std::unexpected(
            ReleaseError{.kind = ReleaseError::Kind::Expired, .text = expires_at});
    }
    // An equal value passes, so the document accepted last can be read again. With 7 accepted, 6
    // is refused while 7 and 8 go on.
    if (metadata_version < context.accepted_metadata_version) {
        return std::unexpected(ReleaseError{.kind = ReleaseError::Kind::Replay,
                                            .got = metadata_version,
                                            .seen = context.accepted_metadata_version});
    }
    auto offered = NORVO_TRY(Version::from_str(version));
    // Without allow_downgrade an equal version is refused as well: 1.4.0 offered over 1.4.0 gives
    // NotNewer. With the flag set, both equal and older versions pass.
    if (!(offered > context.installed) && !allow_downgrade) {
        return std::unexpected(ReleaseError{
            .kind = ReleaseError::Kind::NotNewer, .first = offered, .second = context.installed});
    }
    if (min_updater) {
        auto needs = NORVO_TRY(Version::from_str(*min_updater));
        // An updater exactly at min_updater is new enough.
        if (needs > context.updater) {
            return std::unexpected(ReleaseError{.kind = ReleaseError::Kind::UpdaterTooOld,
                                                .first = needs,
                                                .second = context.updater});
        }
    }
    return {};
}

// Looks for an artifact built for the exact architecture first and falls back to the macOS
// self-update pair second. The pointer returned points into artifacts, so it is valid only while
// this Release lives and that vector is unchanged.
ReleaseResult<Artifact const*> Release::update_for(std::string_view component,
                                                   std::string_view platform,
                                                   std::string_view architecture) const {
    Artifact const* found = nullptr;
    for (auto const& a : artifacts) {
        // Universal 2 artifacts are left out of this pass; they can be reached only through the
        // self_update names below. Asking for "universal2" itself therefore ends in NoArtifact.
        if (a.update && a.architecture != "universal2" && a.component == component &&
            a.platform == platform && a.architecture == architecture) {
            // The loop runs to the end instead of stopping at the first match, so that two
            // candidates become an error and the order of the list never decides.
            if (found != nullptr) {
                return std::unexpected(ReleaseError::field(
                    fmt::format("two {} artifacts for {}/{}", component, platform, architecture)));
            }
            found = &a;
        }
    }
    if (found != nullptr) {
        return found;
    }
    // For example, "app" on "macos" and "aarch64" with no artifact of its own gets the one that
    // self_update.macos.app names. Its update flag is not looked at here; validate_universal2
    // requires that flag to be false.
    if (platform == "macos" && (architecture == "x86_64" || architecture == "aarch64") &&
        self_update && self_update->macos && (component == "machine" || component == "app")) {
        if (auto const* a = self_update_for(component)) {
            return a;
        }
    }
    // The three text fields carry component, platform and architecture, in that order.
    return std::unexpected(ReleaseError{.kind = ReleaseError::Kind::NoArtifact,
                                        .text = std::string(component),
                                        .reason = std::string(platform),
                                        .extra = std::string(architecture)});
}

// Returns null when there is no macOS entry, for a component other than "machine" or "app", and
// when no artifact has the named id. It matches by id alone; that the artifact really is the right
// macOS build is established by validate_self_update.
Artifact const* Release::self_update_for(std::string_view component) const {
    if (!self_update || !self_update->macos) {
        return nullptr;
    }
    std::string const* id = nullptr;
    if (component == "machine") {
        id = &self_update->macos->machine;
    } else if (component == "app") {
        id = &self_update->macos->app;
    } else {
        return nullptr;
    }
    for (auto const& a : artifacts) {
        if (a.id == *id) {
            return &a;
        }
    }
    return nullptr;
}

// A document without Universal 2 artifacts passes untouched. A single one puts the whole macOS set
// under these rules: exactly two macOS artifacts, one "machine" and one "app", both Universal 2.
// Such a release cannot also carry a separate x86_64 or aarch64 macOS artifact, so update_for can
// serve macOS only through its fallback.
ReleaseResult<void> Release::validate_universal2() const {
    bool any = false;
    for (auto const& a : artifacts) {
        any = any || a.architecture == "universal2";
    }
    if (!any) {
        return {};
    }
    // All the rules below share one message, so the error does not tell which of them was broken.
    auto fail = [] {
        return std::unexpected(
            ReleaseError::field("invalid install-only Universal 2 artifact pair"));
    };
    if (product != "example.norvo" || channel != "stable" || allow_downgrade) {
        return fail();
    }
    // Gathers every macOS artifact, not just the Universal 2 ones, so that a third one of any
    // architecture breaks the count below.
    std::vector<Artifact const*> macos;
    for (auto const& a : artifacts) {
        if (a.architecture == "universal2" && a.platform != "macos") {
            return fail();
        }
        if (a.platform == "macos") {
            macos.push_back(&a);
        }
    }
    // With exactly two here and a different component required in each round of the loop below,
    // neither artifact can escape the checks.
    if (macos.size() != 2) {
        return fail();
    }

    struct Entry {
        char const* component;
        char const* format;
        char const* suffix;
    };

    // For version 1.4.0 the files must be "norvo-1.4.0-macos-universal2" and
    // "norvo-1.4.0-macos-universal2.app.zip", with the ids "machine-macos-universal2" and
    // "app-macos-universal2".
    for (Entry e : {Entry{"machine", "single-file", ""}, Entry{"app", "app-zip", ".app.zip"}}) {
        Artifact const* a = nullptr;
        for (auto const* m : macos) {
            if (m->component == e.component) {
                a = m;
                break;
            }
        }
        if (a == nullptr) {
            return fail();
        }
        auto file = fmt::format("norvo-{}-macos-universal2{}", version, e.suffix);
        // A missing os_min does not equal "14.0" and is refused, as is a missing notarized, which
        // is read as false. The size limit is 512 MiB, and a file of exactly that size passes. The
        // artifact must be marked for offer and not for update.
        if (a->architecture != "universal2" || a->format != e.format ||
            a->id != fmt::format("{}-macos-universal2", e.component) || a->file != file ||
            a->os_min != "14.0" || a->size > 536'870'912 || !a->notarized || !a->offer ||
            a->update) {
            return fail();
        }
        // Counts over all platforms and includes the artifact itself, so 1 means the file name is
        // unique. A Linux artifact with the same file name would make it 2 and fail.
        int carriers = 0;
        for (auto const& other : artifacts) {
            carriers += other.file == file ? 1 : 0;
        }
        if (carriers != 1) {
            return fail();
        }
    }
    return {};
}

// Ensures that what self_update_for later finds by id alone is the right build. Without a macOS
// entry there is nothing to check.
ReleaseResult<void> Release::validate_self_update() const {
    if (!self_update || !self_update->macos) {
        return {};
    }
    auto const& mac = *self_update->macos;
    // The first pair spells out its type so that the second can be given in bare braces.
    for (auto [entry, id] :
         {std::pair<char const*, std::string const*>{"machine", &mac.machine}, {"app", &mac.app}}) {
        Artifact const* found = nullptr;
        for (auto const& a : artifacts) {
            if (a.id == *id) {
                found = &a;
                break;
            }
        }
        // Because the component must equal the entry's name, one artifact cannot stand for both
        // "machine" and "app".
        if (found == nullptr || found->component != entry || found->platform != "macos" ||
            found->architecture != "universal2") {
            return std::unexpected(ReleaseError::field(fmt::format(
                "self_update.macos.{0} names {1}, not this document's macOS Universal 2 {0}", entry,
                *id)));
        }
    }
    return {};
}

// The version is the release's own, since the artifacts are read without one, and the artifact's
// size becomes the length.
ArtifactTarget Release::target(Artifact const& a) const {
    return ArtifactTarget{.component = a.component,
                          .platform = a.platform,
                          .architecture = a.architecture,
                          .format = a.format,
                          .version = version,
                          .url = a.url,
                          .sha256 = a.sha256,
                          .length = a.size};
}

}  // namespace norvo_update::release

namespace norvo_json {

using namespace norvo_update::release;

// Each key appears in the table and in a read below; a new member needs both. The first read that
// fails ends the decoding with its error.
Result<Artifact> Codec<Artifact>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {
        "id",   "component", "platform", "architecture", "format", "file",  "url",
        "size", "sha256",    "os_min",   "notarized",    "offer",  "update"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct Artifact", fields));
    Artifact a;
    a.id = NORVO_TRY(r.required<std::string>("id"));
    a.component = NORVO_TRY(r.required<std::string>("component"));
    a.platform = NORVO_TRY(r.required<std::string>("platform"));
    a.architecture = NORVO_TRY(r.required<std::string>("architecture"));
    a.format = NORVO_TRY(r.required<std::string>("format"));
    a.file = NORVO_TRY(r.required<std::string>("file"));
    a.url = NORVO_TRY(r.required<std::string>("url"));
    a.size = NORVO_TRY(r.required<std::uint64_t>("size"));
    a.sha256 = NORVO_TRY(r.required<std::string>("sha256"));
    a.os_min = NORVO_TRY(r.optional<std::string>("os_min"));
    // A document that leaves the key out counts as not notarized.
    a.notarized = NORVO_TRY(r.optional<bool>("notarized")).value_or(false);
    a.offer = NORVO_TRY(r.required<bool>("offer"));
    a.update = NORVO_TRY(r.required<bool>("update"));
    return a;
}

Result<Notes> Codec<Notes>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"summary", "url"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct Notes", fields));
    Notes n;
    n.summary = NORVO_TRY(r.required<std::string>("summary"));
    n.url = NORVO_TRY(r.optional<std::string>("url"));
    return n;
}

// Both ids are required, so a document cannot name a self-update for just one of the two
// components.
Result<MacSelfUpdate> Codec<MacSelfUpdate>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"machine", "app"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct MacSelfUpdate", fields));
    MacSelfUpdate m;
    m.machine = NORVO_TRY(r.required<std::string>("machine"));
    m.app = NORVO_TRY(r.required<std::string>("app"));
    return m;
}

// An empty object is accepted and leaves macos absent; validate_self_update then passes and
// self_update_for returns null.
Result<SelfUpdate> Codec<SelfUpdate>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {"macos"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct SelfUpdate", fields));
    SelfUpdate s;
    s.macos = NORVO_TRY(r.optional<MacSelfUpdate>("macos"));
    return s;
}

// Settles shape and types only, so a decoded Release still has to go through validate. A document
// of another schema that lacks a required key fails here, before validate can report the schema
// number.
Result<Release> Codec<Release>::read(boost::json::value const& v) {
    static constexpr std::string_view fields[] = {
        "schema_version", "product",    "channel",     "metadata_version", "version",
        "published_at",   "expires_at", "min_updater", "allow_downgrade",  "agreement_version",
        "notes",          "artifacts",  "self_update"};
    auto r = NORVO_TRY(ObjectReader::open(v, "struct Release", fields));
    Release out;
    out.schema_version = NORVO_TRY(r.required<std::uint32_t>("schema_version"));
    out.product = NORVO_TRY(r.required<std::string>("product"));
    out.channel = NORVO_TRY(r.required<std::string>("channel"));
    out.metadata_version = NORVO_TRY(r.required<std::uint64_t>("metadata_version"));
    out.version = NORVO_TRY(r.required<std::string>("version"));
    // Both times stay as text here; validate and check turn them into instants when they need
    // them.
    out.published_at = NORVO_TRY(r.required<std::string>("published_at"));
    out.expires_at = NORVO_TRY(r.required<std::string>("expires_at"));
    out.min_updater = NORVO_TRY(r.optional<std::string>("min_updater"));
    // Missing means false, but null is refused.
    out.allow_downgrade = NORVO_TRY(r.or_default<bool>("allow_downgrade", false));
    out.agreement_version = NORVO_TRY(r.required<std::uint32_t>("agreement_version"));
    out.notes = NORVO_TRY(r.optional<Notes>("notes"));
    out.artifacts = NORVO_TRY(r.required<std::vector<Artifact>>("artifacts"));
    out.self_update = NORVO_TRY(r.optional<SelfUpdate>("self_update"));
    return out;
}

}  // namespace norvo_json
