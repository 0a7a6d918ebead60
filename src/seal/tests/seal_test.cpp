/*
 * Runs sealed calls through the whole path: a mirror of the caller's side seals a plaintext,
 * open_call opens it, and the replies are opened again with the caller's reply key. The fixture
 * holds one machine with fixed keys and a binding, so a test can alter one thing at a time. The
 * split and join helpers take a token apart and rebuild it with a changed part. Failures are
 * compared by message, which also pins the order in which open_call checks.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "seal/sealed_call.hpp"
#include "seal/tests/support/mirror_sealer.hpp"

namespace norvo_seal {
namespace {

using testing::key_of;
using testing::MirrorCall;
using testing::open_reply;
using testing::seal_call;

// The binding uses this purely as text and never decodes it, so it need not be a real key.
constexpr std::string_view machine_text = "bWFjaGluZS1pZGVudGl0eS1wdWJsaWMta2V5LXRleHQ";

// Members are initialised in the order of declaration, and both machine_box and keys read
// machine_secret, so it has to stay first.
struct SealedCallTest : ::testing::Test {
    Key machine_secret = key_of(0x11);
    Key machine_box = x25519_public(machine_secret);
    Keys keys{norvo_secret::BoxSecret{machine_secret}};
    CallBinding binding{machine_text, "fs_read"};

    // The sealing side gets the machine's public key and not its secret, as a real caller would.
    // The key seeds are fixed, so different plaintexts are sealed between the same key pairs.
    MirrorCall seal(std::string_view plaintext, CallBinding b) {
        return seal_call(key_of(0x22), key_of(0x33), machine_box, b, plaintext);
    }

    MirrorCall seal(std::string_view plaintext) { return seal(plaintext, binding); }

    std::string open_error(std::string_view token, CallBinding b) {
        auto r = open_call(keys, b, token);
        if (r) {
            // A call that opens unexpectedly gives a word that matches no error text, so the
            // comparison fails with a readable message.
            return "opened";
        }
        return r.error().message();
    }

    std::string open_error(std::string_view token) { return open_error(token, binding); }
};

// Unlike the parser under test, this takes a token with any number of parts. The token must begin
// with the prefix, since that many characters are removed unchecked.
std::vector<std::string> split(std::string_view token) {
    std::vector<std::string> parts;
    token.remove_prefix(token_prefix.size());
    std::size_t start = 0;
    while (true) {
        auto dot = token.find('.', start);
        // At the last part dot is npos, and substr cuts the oversized count down to what is left.
        parts.emplace_back(token.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// Undoes split: the parts "a" and "b" become the prefix followed by "a.b". Parts are not checked,
// so a test can put in malformed ones.
std::string join(std::vector<std::string> const& parts) {
    std::string token{token_prefix};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        token += (i == 0 ? "" : ".") + parts[i];
    }
    return token;
}

std::span<unsigned char const> text_bytes(std::string_view text) {
    return {reinterpret_cast<unsigned char const*>(text.data()), text.size()};
}

TEST_F(SealedCallTest, OpensACallAndSealsRepliesOnlyItsCallerCanRead) {
    // The unknown member "extra" is there to show that it does not stop the call from opening.
    auto call = seal(R"({"ts":1700000000,"args":{"path":"/tmp/a"},"extra":true})");
    auto opened = open_call(keys, binding, call.token);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(boost::json::serialize(opened->args), R"({"path":"/tmp/a"})");
    EXPECT_EQ(opened->ts, 1'700'000'000u);
    EXPECT_EQ(opened->sender_key, call.sender_public);
    EXPECT_EQ(opened->ephemeral_key, call.ephemeral_public);

    // The same three bytes are sealed three times under one key, so the tokens can differ only
    // through their nonces.
    auto chunk = opened->replies.seal_chunk(0, text_bytes("hi\n"));
    auto chunk1 = opened->replies.seal_chunk(1, text_bytes("hi\n"));
    auto result = opened->replies.seal_result(text_bytes("hi\n"));
    ASSERT_TRUE(chunk && chunk1 && result);
    EXPECT_TRUE(chunk->starts_with(token_prefix));
    // The prefix contains dots itself, so the search starts behind it; a reply has a single part.
    EXPECT_EQ(chunk->find('.', token_prefix.size()), std::string::npos);
    EXPECT_NE(*chunk, *result);
    EXPECT_NE(*chunk, *chunk1);
    EXPECT_EQ(open_reply(call.reply_key, Replies::chunk_nonce(0), *chunk), "hi\n");
    EXPECT_EQ(open_reply(call.reply_key, Replies::chunk_nonce(1), *chunk1), "hi\n");
    EXPECT_EQ(open_reply(call.reply_key, Replies::result_nonce(), *result), "hi\n");
    // A result presented as chunk 0 fails, so the two kinds cannot be swapped on the way.
    EXPECT_FALSE(open_reply(call.reply_key, Replies::chunk_nonce(0), *result).has_value());
}

TEST_F(SealedCallTest, NullArgumentsAtTimeZeroOpen) {
    // A member that is present with the value null still counts as present, unlike a missing one,
    // and zero is the lowest time accepted.
    auto opened = open_call(keys, binding, seal(R"({"ts":0,"args":null})").token);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->args.is_null());
    EXPECT_EQ(opened->ts, 0u);
}

TEST_F(SealedCallTest, ChunkNoncesCarryTheNumberBigEndian) {
    // Eight different bytes make a swapped or missing position visible, which a small number such
    // as 1 would not.
    Nonce n = Replies::chunk_nonce(0x0102030405060708);
    Nonce expected = {0x01, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(n, expected);
    Nonce r = Replies::result_nonce();
    Nonce expected_r = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(r, expected_r);
}

TEST_F(SealedCallTest, PayloadsOfAnotherShapeAreNotSealed) {
    auto token = seal(R"({"ts":1,"args":1})").token;
    auto parts = split(token);

    struct Case {
        std::string name;
        std::string payload;
        bool sender_read;
    };

    // The first payload lacks just the prefix's final dot. The last three have a wrong number of
    // parts but an intact first one, so sender_of still reads the key although open_call refuses
    // the token.
    std::vector<Case> cases = {
        {"15 bytes", "norvo-sealed.v1", false},
        {"another prefix", "norvo-sealed.v2." + parts[0] + "." + parts[1] + "." + parts[2], false},
        {"two parts", join({parts[0], parts[1]}), true},
        {"four parts", join({parts[0], parts[1], parts[2], "x"}), true},
        {"one part", join({parts[0]}), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_error(c.payload), "not a sealed payload");
        auto sender = sender_of(c.payload);
        EXPECT_EQ(sender.has_value(), c.sender_read);
        if (sender) {
            EXPECT_EQ(*sender, x25519_public(key_of(0x22)));
        }
    }
    // "Zm9v" is valid base64url but decodes to 3 bytes instead of 32.
    EXPECT_FALSE(sender_of(join({"Zm9v", parts[1], parts[2]})).has_value());
}

TEST_F(SealedCallTest, BadKeysAreNamed) {
    auto parts = split(seal(R"({"ts":1,"args":1})").token);
    Key zero{};
    std::vector<unsigned char> short_key(31, 5);

    struct Case {
        std::string name;
        std::vector<std::string> parts;
        std::string text;
    };

    // Each case spoils one part and leaves the others valid, so the message can only come from
    // that part. The ciphertext case gets past both key exchanges before its decoding fails.
    std::vector<Case> cases = {
        {"padded sender", {parts[0] + "=", parts[1], parts[2]}, "bad key: not base64url"},
        {"short sender", {b64(short_key), parts[1], parts[2]}, "bad key: not 32 bytes"},
        {"padded one-time key", {parts[0], parts[1] + "=", parts[2]}, "bad key: not base64url"},
        {"zero one-time key", {parts[0], b64(zero), parts[2]}, "bad key: low-order point"},
        {"zero sender", {b64(zero), parts[1], parts[2]}, "bad key: low-order point"},
        {"ciphertext not base64url",
         {parts[0], parts[1], parts[2] + "+"},
         "bad key: not base64url"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_error(join(c.parts)), c.text);
    }
}

TEST_F(SealedCallTest, AnythingChangedOrMisboundDoesNotOpen) {
    constexpr std::string_view text =
        "sealed payload does not open (wrong key, machine or tool, or changed on the way)";
    auto call = seal(R"({"ts":1,"args":{"a":1}})");
    auto parts = split(call.token);
    std::vector<unsigned char> fifteen(15, 1);
    EXPECT_EQ(open_error(join({parts[0], parts[1], b64(fifteen)})), text);
    // Both swapped parts are still valid keys, but the two secrets change places and so do the
    // keys in the derivation text, which gives another call key.
    EXPECT_EQ(open_error(join({parts[1], parts[0], parts[2]})), text);
    EXPECT_EQ(open_error(call.token, CallBinding{machine_text, "exec_run"}), text);
    EXPECT_EQ(open_error(call.token, CallBinding{"another-machine", "fs_read"}), text);

    auto sealed = *unb64(parts[2]);
    // Covers the ciphertext as well as the tag at its end.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        auto changed = sealed;
        changed[i] ^= 1;
        EXPECT_EQ(open_error(join({parts[0], parts[1], b64(changed)})), text);
    }

    // Sealed for another machine's box key.
    Keys other{norvo_secret::BoxSecret{key_of(0x44)}};
    // The token still parses and both exchanges succeed with the other secret, so the mismatch
    // first shows when the tag is verified.
    auto r = open_call(other, binding, call.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), text);
}

TEST_F(SealedCallTest, PlaintextsThatAreNotCallsAreRefused) {
    // These are sealed correctly, so they decrypt and are refused at the JSON step. read_call has
    // no test for a repeated member, so the refusal of the doubled "ts" comes from
    // norvo_json::parse.
    for (std::string_view plaintext :
         {R"({"ts":-5,"args":{}})", R"({"ts":1.5,"args":{}})", R"({"ts":5})", R"({"args":1})",
          R"({"ts":"5","args":1})", R"([1,2])", "not json", R"({"ts":1,"ts":2,"args":1})"}) {
        SCOPED_TRACE(plaintext);
        EXPECT_EQ(open_error(seal(plaintext).token), "sealed call is not {ts, args} JSON");
    }
}

}  // namespace
}  // namespace norvo_seal
