/*
 * Plays the server side of the sign-in for tests. The TLS test server passes each request to
 * `handle`, which rebuilds the signed text, checks the signature, records the request and picks a
 * scripted reply. Tests fill the script with `answer` and `then` and read the records with
 * `requests`; `mutex_` guards both, since the server handles requests alongside the test.
 */
#include "machine/signin/tests/support/fake_entrance.hpp"

#include <algorithm>
#include <cctype>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/base64.hpp"

namespace norvo_machine::signin::testing {
namespace {

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool verifies(std::string const& key_text, std::string const& sig_text, std::string const& text) {
    auto key = norvo_base::unb64(key_text);
    auto sig = norvo_base::unb64(sig_text);
    // The lengths are checked here because the OpenSSL calls below are given 32 and 64 as
    // constants and would read past shorter buffers.
    if (!key || !sig || key->size() != 32 || sig->size() != 64) {
        return false;
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char const*>(key->data()), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The null checks come first so that the later calls get valid pointers. The digest argument
    // is null because Ed25519 does its own hashing and takes the message in one call.
    bool ok =
        pkey != nullptr && ctx != nullptr &&
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<unsigned char const*>(sig->data()), 64,
                         reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
    // Reached on failure too; both functions accept null.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

// `server_` is declared last, so it is built after the certificate it points to and destroyed
// before the script and records that `handle` uses.
FakeEntrance::FakeEntrance(Place const& place)
    : certificate_(ca_.issue(place.names)), server_(&certificate_, "127.0.0.1", {}, place.port) {
    server_.reply_with(
        [this](norvo_machine::testing::ReceivedRequest const& r) { return handle(r); });
}

std::string FakeEntrance::origin() const {
    return "https://127.0.0.1:" + std::to_string(server_.port());
}

void FakeEntrance::answer(std::string const& path, unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    // Replaces the whole queue, so answers left from an earlier call for this path are dropped.
    script_[path] = {{status, std::move(body)}};
}

void FakeEntrance::then(std::string const& path, unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    script_[path].emplace_back(status, std::move(body));
}

std::vector<EntranceRequest> FakeEntrance::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

norvo_machine::testing::Reply FakeEntrance::handle(
    norvo_machine::testing::ReceivedRequest const& r) {
    EntranceRequest seen{.path = r.target, .body = r.body};
    for (auto const& [name, value] : r.headers) {
        seen.headers[lower(name)] = value;
    }
    // An absent header reads as an empty string, so a request without a key or signature fails the
    // check instead of stopping the server.
    auto header = [&](char const* name) {
        auto it = seen.headers.find(name);
        return it == seen.headers.end() ? std::string() : it->second;
    };
    seen.key = header("x-norvo-key");
    seen.ts = header("x-norvo-ts");
    seen.nonce = header("x-norvo-nonce");
    seen.sig = header("x-norvo-sig");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(r.body.data()), r.body.size(), digest);
    // Must match the door's `signed_text` byte for byte, including the lack of a newline after the
    // digest.
    std::string text = "norvo.v1 setup\n" + header("host") + "\n" + seen.ts + "\n" + seen.nonce +
                       "\n" +
                       norvo_base::hex(std::span<unsigned char const>(digest, sizeof digest));
    seen.signature_ok = verifies(seen.key, seen.sig, text);

    std::lock_guard lock(mutex_);
    // Recorded before the refusal below, so a test can also inspect requests whose signature
    // failed.
    seen_.push_back(seen);
    if (!seen.signature_ok) {
        // As the real entrance does: an unsigned or badly signed request gets no scripted answer.
        return {.status = 401,
                .headers = {{"content-type", "application/json"}},
                .body = R"({"error":"bad_signature","message":"The request is not signed."})"};
    }
    auto it = script_.find(r.target);
    if (it == script_.end() || it->second.empty()) {
        return {.status = 404};
    }
    // Copies the pair, since the pop below destroys the front element.
    auto [status, body] = it->second.front();
    if (it->second.size() > 1) {
        it->second.pop_front();
    }
    return {.status = status, .headers = {{"content-type", "application/json"}}, .body = body};
}

}  // namespace norvo_machine::signin::testing
