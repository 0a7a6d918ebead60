#include "usage/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

#include "base/assert.hpp"

namespace norvo_usage {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;

    ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// Fetched once: a digest named at every start is looked up again each time.
EVP_MD const* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    NORVO_ASSERT(md != nullptr);
    return md;
}

// One digest state for each thread, started again for each hash gathered in place: making and
// freeing one for every event key costs more than its two blocks of hashing.
EVP_MD_CTX* reused() {
    struct Held {
        EVP_MD_CTX* md = EVP_MD_CTX_new();

        ~Held() { EVP_MD_CTX_free(md); }
    };

    thread_local Held held;
    NORVO_ASSERT(held.md != nullptr);
    return held.md;
}

}  // namespace

Sha256::Sha256() = default;

Sha256::~Sha256() = default;

void Sha256::flush() {
    if (!ctx_) {
        ctx_ = std::make_unique<Ctx>();
        ctx_->md = EVP_MD_CTX_new();
        NORVO_ASSERT(ctx_->md != nullptr);
        NORVO_ASSERT(EVP_DigestInit_ex2(ctx_->md, sha256(), nullptr) == 1);
    }
    if (used_ > 0) {
        NORVO_ASSERT(EVP_DigestUpdate(ctx_->md, gathered_.data(), used_) == 1);
        used_ = 0;
    }
}

void Sha256::update(std::span<std::byte const> bytes) {
    if (bytes.size() <= gathered_.size() - used_) {
        if (!bytes.empty()) {
            std::memcpy(gathered_.data() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        }
        return;
    }
    flush();
    NORVO_ASSERT(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1);
}

void Sha256::update(std::string_view text) { update(std::as_bytes(std::span(text))); }

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    if (!ctx_) {
        // Everything fitted in place: the thread's digest state hashes it.
        auto* md = reused();
        NORVO_ASSERT(EVP_DigestInit_ex2(md, sha256(), nullptr) == 1 &&
                     EVP_DigestUpdate(md, gathered_.data(), used_) == 1 &&
                     EVP_DigestFinal_ex(md, out.data(), &n) == 1 && n == out.size());
        used_ = 0;
        return out;
    }
    flush();
    NORVO_ASSERT(EVP_DigestFinal_ex(ctx_->md, out.data(), &n) == 1 && n == out.size());
    return out;
}

Digest16 first16(std::array<std::uint8_t, 32> const& digest) {
    Digest16 out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

}  // namespace norvo_usage
