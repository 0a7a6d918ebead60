/*
 * Follows a signed release document from raw text to the choice of an artifact, checking the exact
 * refusal at each stage. Small helpers build the release as JSON text, sign those very bytes with
 * test keys and wrap both in an envelope, so a test can spoil one part and leave the rest valid.
 * The signature tests pass whole envelopes to a key set. The tests of rules, policy and artifact
 * choice decode the release text directly and need no keys. Published Ed25519 vectors and
 * malformed keys check the cryptography by itself, and the last test builds the key set from the
 * product's own keys.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/keys.hpp"
#include "update/release_keys.hpp"

namespace {

using namespace norvo_update::release;
using norvo_update::testing::TestKey;

// Lowercase, as a release requires. The rules table also uses this text as the search string for
// its "upper digest" case.
constexpr char digest_a[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The id doubles as the file name and the last part of the URL. The version goes into the URL's
// folder and has to match the version of the release, or validate() refuses the artifact. Doubled
// braces are how fmt writes a literal brace.
std::string artifact_json(std::string_view id, std::string_view component,
                          std::string_view architecture, bool update = true,
                          std::string_view version = "1.2.3") {
    return fmt::format(
        R"({{"id":"{0}","component":"{1}","platform":"macos","architecture":"{2}","format":"single-file",)"
        R"("file":"{0}","url":"https://dl.example/v/{4}/{0}","size":10,"sha256":"{3}","offer":true,"update":{5}}})",
        id, component, architecture, digest_a, version, update ? "true" : "false");
}

// `extra` lands right after the artifact list, so it has to begin with a comma. The defaults give
// a release that passes validate(), which lets a test change one thing and know the cause of the
// error.
std::string release_json(std::string_view extra = "", std::string_view artifacts = "") {
    // An empty `artifacts` selects the default artifact, so this helper cannot produce a release
    // with an empty list.
    std::string arts =
        artifacts.empty() ? artifact_json("m1", "machine", "x86_64") : std::string(artifacts);
    return fmt::format(
        R"({{"schema_version":2,"product":"example.norvo","channel":"stable","metadata_version":5,)"
        R"("version":"1.2.3","published_at":"2026-12-01T10:00:00Z","expires_at":"2027-01-01T00:00:00Z",)"
        R"("agreement_version":1,"artifacts":[{}]{}}})",
        arts, extra);
}

// The id is passed separately from the key, so a test can put a good signature under a name the
// key set does not know.
std::string signature(TestKey const& key, std::string_view id, std::string_view signed_text) {
    return fmt::format(R"({{"key_id":"{}","algorithm":"ed25519","value":"{}"}})", id,
                       key.sign_hex(signed_text));
}

// Puts the signed text in unchanged, with a space on either side and an unknown member at the end.
// The signatures cover `signed_text` alone, so verification has to cut out the value without the
// spaces around it.
std::string envelope(std::string_view signed_text, std::vector<std::string> const& sigs) {
    return fmt::format(R"({{"signed": {} ,"signatures":[{}],"extra":1}})", signed_text,
                       fmt::join(sigs, ","));
}

// The order of the members matters: the initializer of `set` calls make(), which reads both keys,
// so they must be declared, and thus constructed, before it.
struct Keys {
    TestKey k1, k2;
    ReleaseKeys set = make();

    ReleaseKeys make() const {
        return NORVO_MUST(
            ReleaseKeys::from_hex({{"k1", k1.public_hex()}, {"k2", k2.public_hex()}}));
    }
};

TEST(ReleaseKeysVerify, AcceptsTheFirstVerifyingSignatureAndReadsTheRelease) {
    Keys keys;
    auto text = release_json();
    // The signature by k2 comes first in the document although k1 comes first in the key set, so
    // the reported id shows that the document's order decides.
    auto doc = envelope(text, {signature(keys.k2, "k2", text), signature(keys.k1, "k1", text)});
    auto verified = keys.set.verify(doc);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->key_id, "k2");
    EXPECT_EQ(verified->release.version, "1.2.3");
    ASSERT_EQ(verified->release.artifacts.size(), 1u);
}

TEST(ReleaseKeysVerify, SignedBytesAreTakenExactlyAsWritten) {
    Keys keys;
    auto text = release_json();
    auto reindented = text;
    // The added line break leaves the JSON value the same and changes only its bytes. Parsing and
    // writing the text again before verifying would wrongly accept or refuse documents like this.
    reindented.insert(1, "\n  ");
    auto tampered = envelope(reindented, {signature(keys.k1, "k1", text)});
    EXPECT_EQ(keys.set.verify(tampered).error().message(),
              "release signature by k1 does not verify");

    // The member's key is matched decoded.
    auto escaped = fmt::format(R"({{"sign\u0065d":{},"signatures":[{}]}})", text,
                               signature(keys.k1, "k1", text));
    EXPECT_TRUE(keys.set.verify(escaped));
}

// One good signature does not make up for a bad one by another accepted key, so verification may
// not stop at the first success.
TEST(ReleaseKeysVerify, EveryAcceptedSignatureMustBeValidInEitherOrder) {
    Keys keys;
    auto text = release_json();
    auto good = signature(keys.k1, "k1", text);
    // Well formed and made with the right key, but over a text one space longer, so only the
    // mathematical check can refuse it.
    auto bad = signature(keys.k2, "k2", text + " ");
    auto malformed = R"({"key_id":"k2","algorithm":"ed25519","value":"abc"})";
    // With the good signature first, a loop that returned on its first success would accept the
    // document; the other order alone would not show that.
    for (auto const& sigs : {std::vector<std::string>{good, bad}, {bad, good}}) {
        EXPECT_EQ(keys.set.verify(envelope(text, sigs)).error().message(),
                  "release signature by k2 does not verify");
    }
    EXPECT_EQ(keys.set.verify(envelope(text, {good, malformed})).error().message(),
              "release key k2: expected 128 hexadecimal characters");
}

TEST(ReleaseKeysVerify, RefusalsTable) {
    Keys keys;
    auto text = release_json();
    auto good = signature(keys.k1, "k1", text);
    std::string upper = keys.k1.sign_hex(text);
    // Turns a to f into capitals and leaves the digits alone. The result spells the same signature
    // bytes.
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(c));
    }

    struct Case {
        std::string name;
        std::string doc;
        std::optional<std::string> error;  // nullopt: verifies
    };

    // The first case signs nothing and its content is no release, yet the error is about
    // signatures: these are settled before the content is decoded. The later "not a release" case
    // is properly signed and so reaches the decoder. In "bad digit" the "g" replaces one
    // character, which keeps the length at 128 and leaves the byte 0x67 as the sole fault.
    std::vector<Case> const cases = {
        {"no signatures", envelope("\"not a release\"", {}),
         "release document has no signature by an accepted key"},
        {"unknown key", envelope(text, {signature(keys.k1, "other", text)}),
         "release document has no signature by an accepted key"},
        {"capital algorithm",
         envelope(text, {fmt::format(R"({{"key_id":"k1","algorithm":"Ed25519","value":"{}"}})",
                                     keys.k1.sign_hex(text))}),
         "release signature algorithm Ed25519 is not ed25519"},
        {"upper-case value",
         envelope(text,
                  {fmt::format(R"({{"key_id":"k1","algorithm":"ed25519","value":"{}"}})", upper)}),
         std::nullopt},
        {"bad digit",
         envelope(text, {fmt::format(R"({{"key_id":"k1","algorithm":"ed25519","value":"g{}"}})",
                                     upper.substr(1))}),
         "release key k1: invalid hexadecimal byte 0x67"},
        {"not a release", envelope("\"text\"", {signature(keys.k1, "k1", "\"text\"")}),
         "release document: invalid type: string \"text\", expected struct Release"},
        {"trailing text", envelope(text, {good}) + " x", std::nullopt},
        {"missing signed", R"({"signatures":[]})", "release document: missing field `signed`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = keys.set.verify(c.doc);
        // Here the table's nullopt does not mean that the document verifies. The case must fail,
        // and just the kind of the error is compared.
        if (c.name == "trailing text") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ReleaseError::Kind::Json);
            continue;
        }
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        // Compares the beginning only, so an expected text may leave out what the decoder adds
        // after it.
        EXPECT_TRUE(r.error().message().starts_with(*c.error)) << r.error().message();
    }
}

// Repeated ids do not give two alternatives: the later key replaces the earlier one, whose
// signatures then fail as bad and not as unknown.
TEST(ReleaseKeysVerify, ALaterPairWithTheSameIdWins) {
    TestKey first, second;
    auto set =
        NORVO_MUST(ReleaseKeys::from_hex({{"k", first.public_hex()}, {"k", second.public_hex()}}));
    auto text = release_json();
    EXPECT_EQ(set.verify(envelope(text, {signature(first, "k", text)})).error().kind,
              ReleaseError::Kind::BadSignature);
    EXPECT_TRUE(set.verify(envelope(text, {signature(second, "k", text)})));
}

// Reads the first 64 digits in pairs, so "d75a..." starts with 0xd7, 0x5a. Shorter input makes
// substr or stoi throw, and anything after 64 digits is ignored.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

// Gives raw bytes in a string: "af82" becomes the two bytes 0xaf and 0x82, and empty input an
// empty message. A single digit left at the end is dropped.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Signing and verifying with the same library could hide an error common to both; these vectors
// bring in expected values from outside.
TEST(Ed25519, Rfc8032VectorsVerify) {
    struct Vector {
        char const* secret;
        char const* public_key;
        char const* message;
        char const* signature;
    };

    Vector const vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
         "84dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (auto const& v : vectors) {
        SCOPED_TRACE(v.public_key);
        auto key = bytes32(v.public_key);
        // Deriving the public key from the secret one also checks the signing helper that the
        // other tests rely on.
        EXPECT_EQ(TestKey(bytes32(v.secret)).public_hex(), v.public_key);
        EXPECT_TRUE(detail::is_curve_point(key));
        auto sig = unhex(v.signature);
        // The span only views `sig`, which therefore has to be a named variable that outlives both
        // calls below.
        std::span<std::uint8_t const> sig_bytes(reinterpret_cast<std::uint8_t const*>(sig.data()),
                                                sig.size());
        EXPECT_TRUE(detail::verify_ed25519(key, sig_bytes, unhex(v.message)));
        EXPECT_FALSE(detail::verify_ed25519(key, sig_bytes, unhex(v.message) + "x"));
        EXPECT_TRUE(ReleaseKeys::from_hex({{"k", v.public_key}}));
    }
}

TEST(ReleaseKeysFromHex, RefusesBadKeys) {
    // A key is the y coordinate with its lowest byte first, and the top bit of the last byte holds
    // the sign of x. No curve point has y = 2.
    std::string const y_two = "02" + std::string(62, '0');
    // Spells the field prime 2^255 - 19 itself, which equals 0 in the field. Accepting it would
    // give one point two spellings.
    std::string const y_is_p = "ed" + std::string(60, 'f') + "7f";
    // y = 1 forces x = 0, and zero has no negative, so the sign bit 0x80 makes this encoding
    // invalid.
    std::string const zero_x_with_sign = "01" + std::string(60, '0') + "80";
    for (auto const& key : {y_two, y_is_p, zero_x_with_sign}) {
        SCOPED_TRACE(key);
        auto r = ReleaseKeys::from_hex({{"k", key}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "release key k: signature error");
    }
    EXPECT_EQ(ReleaseKeys::from_hex({{"k", "ab"}}).error().message(),
              "release key k: expected 64 hexadecimal characters");
    // 63 zeros and one raw byte make 64, so the length passes and the digit check speaks. The byte
    // must print as 0xc3 even where char is signed, and not as a sign-extended value.
    EXPECT_EQ(ReleaseKeys::from_hex({{"k", std::string(63, '0') + "\xc3"}}).error().message(),
              "release key k: invalid hexadecimal byte 0xc3");
}

TEST(VersionFromStr, ReadsAndRefuses) {
    EXPECT_EQ(*Version::from_str("0.1.25"), (Version{0, 1, 25}));
    // The largest 64-bit unsigned number still fits; the list below has the next one, which must
    // be refused and not wrap to 0.
    EXPECT_EQ(*Version::from_str("18446744073709551615.0.0"),
              (Version{18446744073709551615u, 0, 0}));
    // There is one spelling per version: exactly three numbers, without sign, prefix, suffix,
    // blanks or leading zeros.
    for (auto text : {"1.2", "1.2.3.4", "1.2.3.", "1..3", "01.2.3", "1.2.3-beta", "+1.2.3",
                      "v1.2.3", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", ""}) {
        auto r = Version::from_str(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text, text);
    }
    EXPECT_EQ(Version::from_str("1.2").error().message(),
              "\"1.2\" is not a version major.minor.patch");
    // Parts compare as numbers. As text, "1.9.9" would sort after "1.10.0".
    EXPECT_LT(*Version::from_str("1.9.9"), *Version::from_str("1.10.0"));
}

TEST(ReleaseInstant, AcceptsOnlyTheReleaseForm) {
    auto t = instant("2026-12-01T10:00:00Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(spell(*t), "2026-12-01T10:00:00Z");
    // This names the same moment as the accepted form. It is a valid RFC 3339 time and gets its
    // own message, unlike "tomorrow", which is no time at all.
    EXPECT_EQ(instant("2026-12-01T10:00:00+00:00").error().message(),
              "release document: \"2026-12-01T10:00:00+00:00\" is not UTC to the second "
              "(2026-12-01T10:00:00Z)");
    EXPECT_EQ(instant("2026-12-01T10:00:00.000Z").error().message(),
              "release document: \"2026-12-01T10:00:00.000Z\" is not UTC to the second "
              "(2026-12-01T10:00:00Z)");
    EXPECT_EQ(instant("tomorrow").error().message(),
              "release document: \"tomorrow\" is not an RFC 3339 time");
    // The form is right but the day does not exist, so the calendar is checked too and the date
    // does not roll over into March.
    EXPECT_FALSE(instant("2026-02-30T10:00:00Z"));
}

// Decodes without checking a signature or calling validate(), so the tests below can hold releases
// that break the rules.
Release read(std::string const& text) { return NORVO_MUST(norvo_json::decode<Release>(text)); }

TEST(ReleaseValidate, RulesTable) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: valid
    };

    std::string base = release_json();
    // Replaces the first match in a copy of the valid text; replace() throws if `from` does not
    // occur in it.
    auto with = [&](std::string from, std::string to) {
        auto s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Equal times are refused, so a release has to expire strictly after it is published. The
    // scheme is compared with its case, and the digest has to be lowercase, unlike a journal's.
    // The artifacts with the same id differ in component, which shows that an id must be unique in
    // the whole release.
    std::vector<Case> const cases = {
        {"valid", base, ""},
        {"schema", with("\"schema_version\":2", "\"schema_version\":3"),
         "release schema 3 is not 2"},
        {"blank product", with("\"example.norvo\"", "\"   \""),
         "release document: product is empty"},
        {"equal times", with("2027-01-01T00:00:00Z", "2026-12-01T10:00:00Z"),
         "release document: expires_at is not after published_at"},
        {"metadata 0", with("\"metadata_version\":5", "\"metadata_version\":0"),
         "release document: metadata_version is 0"},
        {"capital scheme", with("https://dl", "HTTPS://dl"),
         "release document: artifact m1: url is not https"},
        {"wrong folder", with("/v/1.2.3/", "/v/1.2.4/"),
         "release document: artifact m1: url is not under v/1.2.3/"},
        {"upper digest", with(digest_a, std::string(64, 'A')),
         "release document: artifact m1: sha256 is not 64 lowercase hex digits"},
        {"unsafe id", release_json("", artifact_json("..", "machine", "x86_64")),
         "release document: artifact ..: unsafe id path segment: \"..\""},
        {"same id twice",
         release_json("", artifact_json("m1", "machine", "x86_64") + "," +
                              artifact_json("m1", "app", "x86_64")),
         "release document: artifact id m1 twice"},
        {"universal2 with downgrade",
         release_json(",\"allow_downgrade\":true", artifact_json("u", "machine", "universal2")),
         "release document: invalid install-only Universal 2 artifact pair"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has to decode first, so even an unknown schema number is left for validate()
        // to refuse.
        auto r = read(c.text).validate();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(ReleaseCheck, PolicyOrderAndBounds) {
    auto release = read(release_json(",\"min_updater\":\"1.0.0\""));
    auto expires = *instant("2027-01-01T00:00:00Z");
    // Each value sits right at its limit: installed 1.2.2 is one below the release, the updater
    // equals the minimum, the accepted metadata version equals the document's 5, and the clock is
    // one nanosecond before expiry.
    CheckContext ok{.installed = {1, 2, 2},
                    .updater = {1, 0, 0},
                    .accepted_metadata_version = 5,
                    .now = expires - std::chrono::nanoseconds{1}};
    EXPECT_TRUE(release.check(ok));

    // Breaks three rules at once, then mends the reported one each time. The messages thus show
    // the order: expiry, then metadata version, then the installed version.
    auto bad = ok;
    // The moment of expiry itself already counts as expired.
    bad.now = expires;
    bad.accepted_metadata_version = 6;
    bad.installed = {9, 0, 0};
    EXPECT_EQ(release.check(bad).error().message(),
              "release document expired at 2027-01-01T00:00:00Z");
    bad.now = ok.now;
    EXPECT_EQ(release.check(bad).error().message(),
              "release document 5 is older than 6, the last one accepted");
    bad.accepted_metadata_version = 5;
    EXPECT_EQ(release.check(bad).error().message(),
              "release 1.2.3 is not newer than the installed 9.0.0");
    // The same version is no update either: 1.2.3 over 1.2.3 is refused until a downgrade is
    // allowed.
    bad.installed = {1, 2, 3};
    EXPECT_EQ(release.check(bad).error().kind, ReleaseError::Kind::NotNewer);
    release.allow_downgrade = true;
    EXPECT_TRUE(release.check(bad));
    // Allowing a downgrade lifts the version comparison only; the minimum updater still holds.
    bad.updater = {0, 9, 9};
    EXPECT_EQ(release.check(bad).error().message(),
              "release needs updater 1.0.0; this one is 0.9.9");
}

TEST(ReleaseUpdateFor, PicksOneUpdatableArtifactOrTheSelfUpdateChoice) {
    // "a" and "b" have the same target, but "b" is not meant for updates, so "a" is the single
    // match. "c" and "d" both qualify, and the result must be an error and not whichever comes
    // first.
    auto arts = artifact_json("a", "machine", "x86_64") + "," +
                artifact_json("b", "machine", "x86_64", false) + "," +
                artifact_json("c", "machine", "aarch64") + "," +
                artifact_json("d", "machine", "aarch64");
    auto release = read(release_json("", arts));
    EXPECT_EQ((*release.update_for("machine", "macos", "x86_64"))->id, "a");
    EXPECT_EQ(release.update_for("machine", "macos", "aarch64").error().message(),
              "release document: two machine artifacts for macos/aarch64");
    EXPECT_EQ(release.update_for("machine", "linux", "x86_64").error().message(),
              "release has no machine artifact for linux/x86_64");

    // The only artifact is marked as not for updates, so the ordinary search finds nothing. The
    // self_update table leads from macos and machine to "u". Its "v" names no artifact here, which
    // does no harm as the release is not validated.
    auto u2 = read(release_json(",\"self_update\":{\"macos\":{\"machine\":\"u\",\"app\":\"v\"}}",
                                artifact_json("u", "machine", "universal2", false)));
    EXPECT_EQ((*u2.update_for("machine", "macos", "aarch64"))->id, "u");
    // universal2 describes the artifact and is no architecture that a machine can ask for, so the
    // table does not answer it.
    EXPECT_EQ(u2.update_for("machine", "macos", "universal2").error().kind,
              ReleaseError::Kind::NoArtifact);
    // The table has no entry for "tool", so the search ends without an artifact and does not fall
    // back to another component.
    EXPECT_EQ(u2.update_for("tool", "macos", "aarch64").error().kind,
              ReleaseError::Kind::NoArtifact);
}

}  // namespace

#include "product/product.hpp"

namespace {

TEST(ReleaseKeysFromHex, TheShippedKeysBuild) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& key : norvo_product::PRODUCT->release.keys) {
        pairs.emplace_back(key.id, key.ed25519);
    }
    // With an empty list the checks below would pass without having tested a single key.
    ASSERT_FALSE(pairs.empty());
    auto keys = ReleaseKeys::from_hex(pairs);
    ASSERT_TRUE(keys) << keys.error().message();
    // Every configured key has to come through; the count would differ if one were lost on the
    // way.
    EXPECT_EQ(keys->keys().size(), pairs.size());
}

}  // namespace
