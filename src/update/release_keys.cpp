/*
 * Builds the set of accepted Ed25519 keys from hexadecimal text and uses it to turn a signed
 * document into a validated Release. Verification reads the envelope first, then checks the
 * signatures over the raw text of the "signed" member, and decodes that same text into a Release
 * after a signature has held. Signing covers the bytes as they stand in the document, so they are
 * not written out again from parsed JSON, which could change spacing or member order.
 */
#include "update/release_keys.hpp"

#include <fmt/format.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "base/assert.hpp"
#include "json/parse.hpp"
#include "json/raw_member.hpp"

namespace norvo_update::release::envelope {

struct ReleaseSignature {
    std::string key_id;
    std::string algorithm;
    std::string value;
};

// Keeps the signatures alone; the "signed" member is left out because verify() works on its raw
// text.
struct Document {
    std::vector<ReleaseSignature> signatures;
};

}  // namespace norvo_update::release::envelope

namespace norvo_json {

using norvo_update::release::envelope::Document;
using norvo_update::release::envelope::ReleaseSignature;

template <>
struct Codec<ReleaseSignature> {
    static Result<ReleaseSignature> read(boost::json::value const& v) {
        static constexpr std::string_view fields[] = {"key_id", "algorithm", "value"};
        auto r = NORVO_TRY(ObjectReader::open(v, "struct ReleaseSignature", fields));
        ReleaseSignature s;
        s.key_id = NORVO_TRY(r.required<std::string>("key_id"));
        s.algorithm = NORVO_TRY(r.required<std::string>("algorithm"));
        s.value = NORVO_TRY(r.required<std::string>("value"));
        return s;
    }
};

template <>
struct Codec<Document> {
    static Result<Document> read(boost::json::value const& v) {
        static constexpr std::string_view fields[] = {"signed", "signatures"};
        auto r = NORVO_TRY(ObjectReader::open(v, "struct Document", fields));
        // Tests presence and nothing more, which verify() relies on when it asserts that the raw
        // member was found. The content is decoded after the signatures have been checked.
        if (r.find("signed") == nullptr) {
            return std::unexpected(missing_field("signed"));
        }
        Document d;
        d.signatures = NORVO_TRY(r.required<std::vector<ReleaseSignature>>("signatures"));
        return d;
    }
};

}  // namespace norvo_json

namespace norvo_update::release {

namespace {

// Decodes hexadecimal digits, or names the first byte that is not one.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Every character is checked before any is decoded, so the -1 from digit never reaches the
    // shift below.
    for (char c : text) {
        if (digit(c) < 0) {
            return std::unexpected(
                fmt::format("invalid hexadecimal byte 0x{:02x}", static_cast<unsigned char>(c)));
        }
    }
    // The division would drop an odd last digit, so callers check the length first: 64 digits give
    // a 32-byte key, 128 a 64-byte signature.
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
        out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    }
    return out;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

namespace detail {

bool verify_ed25519(std::array<std::uint8_t, 32> const& key, std::span<std::uint8_t const> sig,
                    std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    if (!pkey) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must stay null and the message goes in
    // whole through the one-shot call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // OpenSSL reports a mismatch as 0 and other failures as other values, so just 1 may count as
    // verified.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<unsigned char const*>(message.data()),
                            message.size()) == 1;
}

// Tries to recover x from y by the curve equation and answers whether that worked; x itself is not
// returned.
bool is_curve_point(std::array<std::uint8_t, 32> const& key) {
    // y is the little-endian number with the top bit cleared; that bit is the sign of x.
    std::array<std::uint8_t, 32> big{};
    // BN_bin2bn reads big-endian numbers while the key is little-endian, so the bytes are reversed
    // and key[31], which holds the sign bit, lands in big[0].
    for (std::size_t i = 0; i < 32; ++i) {
        big[i] = key[31 - i];
    }
    bool x_sign = (big[0] & 0x80) != 0;
    big[0] &= 0x7f;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), x = bn(), t = bn(), e = bn(), one = bn();
    if (!ctx || !p || !y || !d || !u || !v || !x || !t || !e || !one) {
        return false;
    }
    // p = 2^255 - 19
    BN_one(one.get());
    BN_lshift(p.get(), one.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_bin2bn(big.data(), 32, y.get());
    // A y of p or more is a second spelling of a smaller number (p would stand for 0), so it is
    // refused rather than reduced.
    if (BN_cmp(y.get(), p.get()) >= 0) {
        return false;
    }
    // d = -121665 / 121666 mod p
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
    // u = y^2 - 1, v = d y^2 + 1
    Bn y2 = bn();
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    // x = u v^3 (u v^7)^((p-5)/8)
    Bn v3 = bn(), v7 = bn(), uv3 = bn(), uv7 = bn();
    BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get());
    BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get());
    BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(uv3.get(), u.get(), v3.get(), p.get(), ctx.get());
    BN_mod_mul(uv7.get(), u.get(), v7.get(), p.get(), ctx.get());
    // p - 5 is 2^255 - 24, so the shift by 3 divides exactly and leaves the exponent 2^252 - 3.
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 5);
    BN_rshift(e.get(), e.get(), 3);
    BN_mod_exp(t.get(), uv7.get(), e.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), uv3.get(), t.get(), p.get(), ctx.get());
    // v x^2 must be u or -u.
    Bn vx2 = bn(), neg_u = bn();
    BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(vx2.get(), v.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
    // If v x^2 equals u, x is already a root. If it equals -u, x is off by a square root of -1,
    // which the branch multiplies in. Any other value means that u/v has no square root and no
    // point has this y.
    if (BN_cmp(vx2.get(), u.get()) != 0) {
        if (BN_cmp(vx2.get(), neg_u.get()) != 0) {
            return false;
        }
        // x *= 2^((p-1)/4)
        Bn two = bn(), root = bn();
        BN_set_word(two.get(), 2);
        BN_copy(e.get(), p.get());
        BN_sub_word(e.get(), 1);
        BN_rshift(e.get(), e.get(), 2);
        BN_mod_exp(root.get(), two.get(), e.get(), p.get(), ctx.get());
        BN_mod_mul(x.get(), x.get(), root.get(), p.get(), ctx.get());
    }
    // Zero has no negative, so a set sign bit is invalid here. For y = 1, u is 0 and x is 0: the
    // encoding passes with the top bit clear and fails with it set.
    if (BN_is_zero(x.get()) && x_sign) {
        return false;
    }
    return true;
}

}  // namespace detail

// No pairs give an empty set, with which verify() answers Unsigned for any envelope it can read.
ReleaseResult<ReleaseKeys> ReleaseKeys::from_hex(
    std::vector<std::pair<std::string, std::string>> const& pairs) {
    ReleaseKeys keys;
    for (auto const& [id, text] : pairs) {
        // Exactly 64 digits also guarantees that the copy below fills the 32-byte key and does not
        // run past it.
        if (text.size() != 64) {
            return std::unexpected(ReleaseError::key(id, "expected 64 hexadecimal characters"));
        }
        auto bytes = decode_hex(text);
        if (!bytes) {
            return std::unexpected(ReleaseError::key(id, bytes.error()));
        }
        PublicKey key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        if (!detail::is_curve_point(key)) {
            return std::unexpected(ReleaseError::key(id, "signature error"));
        }
        keys.keys_[id] = key;
    }
    return keys;
}

ReleaseResult<Verified> ReleaseKeys::verify(std::string_view document) const {
    auto json_error = [](norvo_json::Error e) { return ReleaseError::from_json(std::move(e)); };
    auto value = NORVO_TRY_MAP(norvo_json::parse(document), json_error);
    auto doc = NORVO_TRY_MAP(norvo_json::read<envelope::Document>(value), [&](norvo_json::Error e) {
        norvo_json::locate(document, e);
        return ReleaseError::from_json(std::move(e));
    });
    auto signed_bytes = norvo_json::raw_member(document, "signed");
    NORVO_ASSERT(signed_bytes.has_value());  // the envelope's reader required the member
    // Nothing signed and nothing to check against get the same answer as signatures that are all
    // by unknown keys.
    if (doc.signatures.empty() || keys_.empty()) {
        return std::unexpected(ReleaseError{.kind = ReleaseError::Kind::Unsigned});
    }
    std::optional<std::string> verified_by;
    for (auto const& sig : doc.signatures) {
        auto key = keys_.find(sig.key_id);
        // Unknown ids are skipped, so a document may also carry signatures by keys this set lacks.
        // Once an id is known, any failure below refuses the whole document, even if another
        // signature already verified: a good one by A and a bad one by B, both accepted keys, end
        // in BadSignature for B.
        if (key == keys_.end()) {
            continue;
        }
        if (sig.algorithm != "ed25519") {
            return std::unexpected(
                ReleaseError{.kind = ReleaseError::Kind::Algorithm, .text = sig.algorithm});
        }
        if (sig.value.size() != 128) {
            return std::unexpected(
                ReleaseError::key(sig.key_id, "expected 128 hexadecimal characters"));
        }
        auto bytes = decode_hex(sig.value);
        if (!bytes) {
            return std::unexpected(ReleaseError::key(sig.key_id, bytes.error()));
        }
        if (!detail::is_curve_point(key->second)) {
            return std::unexpected(ReleaseError::key(sig.key_id, "signature error"));
        }
        if (!detail::verify_ed25519(key->second, *bytes, *signed_bytes)) {
            return std::unexpected(
                ReleaseError{.kind = ReleaseError::Kind::BadSignature, .text = sig.key_id});
        }
        // The loop goes on after the first success so that later signatures by known keys are
        // still checked.
        if (!verified_by) {
            verified_by = sig.key_id;
        }
    }
    if (!verified_by) {
        return std::unexpected(ReleaseError{.kind = ReleaseError::Kind::Unsigned});
    }
    // Must stay after the loop: no Release is built from content that no accepted key has signed.
    auto release = NORVO_TRY_MAP(norvo_json::decode<Release>(*signed_bytes), json_error);
    NORVO_TRY(release.validate());
    return Verified{std::move(release), std::move(*verified_by)};
}

}  // namespace norvo_update::release
