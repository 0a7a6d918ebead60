#include "lifecycle/semantic_digest.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>

#include "platform/os_error.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"

namespace norvo_lifecycle {

std::expected<std::string, std::string> semantic_digest(std::filesystem::path const& path) {
    auto fail = [&](int code) {
        return std::unexpected(
            fmt::format("{}: {}", path.native(), norvo_platform::os_error_text(code)));
    };
    // The unit is opened without waiting on what is there: a FIFO at its path cannot hold the
    // reconciler, and anything but a regular file is refused on its descriptor.
    auto opened = norvo_platform::open_regular_file(path);
    if (!opened) {
        return std::unexpected(opened.error().message());
    }
    if (!*opened) {
        return fail(ENOENT);
    }
    auto const& file = (*opened)->fd;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::array<std::byte, 65536> chunk{};
    for (;;) {
        auto n = norvo_platform::sys::read(file.get(), chunk);
        if (!n) {
            return fail(n.error().code);
        }
        if (*n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), chunk.data(), *n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace norvo_lifecycle
