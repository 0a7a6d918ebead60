/*
 * Hashes bytes and files with OpenSSL's SHA-256 and flushes files and folders to storage. File
 * access goes through the `FileSystem` passed in, so each step can be replaced, and a failed call
 * comes back as an `Io` error for the path concerned. Files pass through one buffer piece by
 * piece, so memory use does not grow with their size.
 */
#include "update/digest.hpp"

#include <cerrno>
#include <openssl/evp.h>
#include <vector>

namespace norvo_update {

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();

    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}

// Defined here, where `Ctx` is complete, because `unique_ptr` needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<std::byte const> bytes) {
    EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

// Finalising ends the hash, so no `update` may follow it.
std::string Sha256::finish_hex() {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    return hex_lower(out);
}

// The byte 0x0f becomes "0f": the shift picks the first digit and the mask the second, so leading
// zeros are kept.
std::string hex_lower(std::span<std::uint8_t const> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return h.finish_hex();
}

UpdateError io_error(std::filesystem::path const& path, norvo_platform::sys::Error const& e) {
    return UpdateError::io(path, e.code);
}

UpdateResult<std::optional<std::string>> digest_file_if_present(std::filesystem::path const& path,
                                                                FileSystem const& fs) {
    auto fd = fs.open_read(path);
    if (!fd) {
        // Only a missing file counts as absent. One that exists but cannot be opened is an error,
        // and an empty one yields the digest of no bytes.
        if (fd.error().code == ENOENT) {
            return std::optional<std::string>{};
        }
        return std::unexpected(io_error(path, fd.error()));
    }
    Sha256 h;
    std::vector<std::byte> buf(piece_bytes);
    for (;;) {
        auto n = fs.read(fd->get(), buf);
        if (!n) {
            return std::unexpected(io_error(path, n.error()));
        }
        if (*n == 0) {
            break;
        }
        // A read may return fewer bytes than asked for, so only the first `*n` are hashed; the
        // rest of the buffer may be left from the round before.
        h.update(std::span(buf.data(), *n));
    }
    return std::optional<std::string>(h.finish_hex());
}

UpdateResult<void> sync_file(std::filesystem::path const& path, FileSystem const& fs) {
    auto fd = fs.open_read(path);
    if (!fd) {
        return std::unexpected(io_error(path, fd.error()));
    }
    if (auto r = fs.full_fsync(fd->get()); !r) {
        return std::unexpected(io_error(path, r.error()));
    }
    return {};
}

// A new, renamed or removed name is an entry in the folder, and flushing the file alone does not
// make that entry durable.
UpdateResult<void> sync_parent(std::filesystem::path const& path, FileSystem const& fs) {
    auto parent = path.parent_path();
    // A bare name such as "tool" has no parent part, and the root has no folder above it; both
    // succeed without a flush.
    if (parent.empty() || path == path.root_path()) {
        return {};
    }
    auto fd = fs.open_folder(parent);
    if (!fd) {
        return std::unexpected(io_error(parent, fd.error()));
    }
    if (auto r = fs.full_fsync(fd->get()); !r) {
        return std::unexpected(io_error(parent, r.error()));
    }
    return {};
}

bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII only, whatever the locale: 'A' is 65 and becomes 97, 'a'.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace norvo_update
