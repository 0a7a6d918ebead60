#include "machine/exposures/read_json.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "platform/os_error.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::exposures {

std::expected<std::optional<boost::json::value>, std::string> read_json(
    std::filesystem::path const& folder, std::string_view name) {
    auto text = norvo_platform::sys::read_file(folder / name);
    if (!text) {
        if (text.error().code == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(
            fmt::format("{}: {}", name, norvo_platform::os_error_text(text.error().code)));
    }
    if (!norvo_base::utf8::is_valid(*text)) {
        return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", name));
    }
    auto value = norvo_json::parse(*text);
    if (!value) {
        return std::unexpected(fmt::format("{}: {}", name, value.error().message()));
    }
    return std::optional<boost::json::value>(std::move(*value));
}

}  // namespace norvo_machine::exposures
