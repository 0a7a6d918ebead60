/*
 * Builds release documents as text, signs them with the fixture's key and supplies an accept
 * context holding the matching public key. Data runs from ArtifactSpec through `artifact_json`
 * into `document`, which signs the inner text and wraps it. A document and its context must come
 * from the same fixture, or the keys do not match.
 */
#pragma once

#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

#include "machine/selfupdate/accept.hpp"
#include "update/digest.hpp"
#include "update/tests/support/keys.hpp"

namespace norvo_machine::selfupdate::fixture {

/// One artifact of a test release.
struct ArtifactSpec {
    std::string id = "norvo-linux-x86_64";
    std::string component = "machine";
    std::string format = "single-file";
    std::string file = "norvo";
    std::string url{};  // under the release's version folder when empty
    std::string bytes = "program bytes";
    std::string sha256{};  // the bytes' digest when empty
    std::string platform = "linux";
};

/// Signed release documents from a key minted for the test, and the context that trusts it.
struct ReleaseFixture {
    norvo_update::testing::TestKey key{};

    std::string artifact_json(ArtifactSpec const& a, std::string_view version) const {
        auto const url =
            a.url.empty() ? fmt::format("https://dl.example/v/{}/{}", version, a.file) : a.url;
        // The size is counted from `bytes` even when `sha256` is given, so a test can have a wrong
        // digest beside a right size.
        auto const digest = a.sha256.empty() ? norvo_update::sha256_hex(a.bytes) : a.sha256;
        return fmt::format(
            R"({{"id":"{}","component":"{}","platform":"{}","architecture":"x86_64","format":"{}",)"
            R"("file":"{}","url":"{}","size":{},"sha256":"{}","offer":true,"update":true}})",
            a.id, a.component, a.platform, a.format, a.file, url, a.bytes.size(), digest);
    }

    // `extra` is placed directly behind the artifacts array, so a text that is not empty must
    // begin with a comma, as in `,"key":1`.
    std::string document(std::string_view version, std::uint64_t metadata_version,
                         std::vector<ArtifactSpec> const& artifacts = {ArtifactSpec{}},
                         std::string_view extra = "") const {
        std::vector<std::string> arts;
        for (auto const& a : artifacts) {
            arts.push_back(artifact_json(a, version));
        }
        auto const text = fmt::format(
            R"({{"schema_version":2,"product":"example.norvo","channel":"stable","metadata_version":{},)"
            R"("version":"{}","published_at":"2026-12-01T10:00:00Z","expires_at":"2027-06-01T00:00:00Z",)"
            R"("agreement_version":1,"artifacts":[{}]{}}})",
            metadata_version, version, fmt::join(arts, ","), extra);
        // The signature covers the exact bytes of `text`, which go in unchanged. Any new spacing
        // or key order after signing would make it fail.
        return fmt::format(
            R"({{"signed":{},"signatures":[{{"key_id":"test","algorithm":"ed25519","value":"{}"}}]}})",
            text, key.sign_hex(text));
    }

    AcceptContext context(norvo_update::release::Version installed = {0, 1, 25}) const {
        AcceptContext c;
        c.keys = {norvo_product::ReleaseKey{"test", key.public_hex()}};
        c.installed = installed;
        // The fixed day lies after `published_at` and before `expires_at` as written by
        // `document`, so the outcome does not depend on the real calendar.
        c.now = [] {
            return norvo_update::release::Instant{
                std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 19}};
        };
        return c;
    }
};

}  // namespace norvo_machine::selfupdate::fixture
