/*
 * Loads one JSON file in stages, reading, checking UTF-8 and parsing, and stops at the first that
 * fails. Each error starts with the file's name, so callers can pass it on unchanged.
 */
#include "machine/exposures/read_json.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "platform/os_error.hpp"
#include "platform/own_file.hpp"

namespace norvo_machine::exposures {

std::expected<std::optional<boost::json::value>, std::string> read_json(
    std::filesystem::path const& folder, std::string_view name) {
    auto read = norvo_platform::read_regular_file(folder / name);
    if (!read) {
        auto const& e = read.error();
        return std::unexpected(fmt::format("{}: {}", name,
                                           e.not_regular()
                                               ? std::string("is not a regular file")
                                               : norvo_platform::os_error_text(e.code)));
    }
    // Absence is a success without a value, which lets callers choose their own default; an empty
    // file is still text and goes on to the parser.
    if (!*read) {
        return std::nullopt;
    }
    auto const& text = *read;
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
