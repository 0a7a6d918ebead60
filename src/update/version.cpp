#include "update/version.hpp"

#include <charconv>
#include <fmt/format.h>
#include <vector>

#include "update/release_error.hpp"

namespace norvo_update::release {

std::expected<Version, ReleaseError> Version::from_str(std::string_view text) {
    auto refuse = [&] {
        return std::unexpected(
            ReleaseError{.kind = ReleaseError::Kind::Version, .text = std::string(text)});
    };
    std::uint64_t parts[3] = {};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = text.find('.', start);
        if ((i < 2) != (end != std::string_view::npos)) {
            return refuse();
        }
        std::string_view part =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || (part.size() > 1 && part[0] == '0')) {
            return refuse();
        }
        for (char c : part) {
            if (c < '0' || c > '9') {
                return refuse();
            }
        }
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (ec != std::errc{} || ptr != part.data() + part.size()) {
            return refuse();
        }
        start = end + 1;
    }
    return Version{parts[0], parts[1], parts[2]};
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace norvo_update::release
