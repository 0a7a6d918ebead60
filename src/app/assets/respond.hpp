#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets/files.hpp"

/// Answers of the app's own URL scheme out of a file table.
namespace norvo_app::assets {

/// One file of the embedded front end.
struct Entry {
    std::string_view path;  // relative, "/"-separated
    std::string_view mime;
    std::span<unsigned char const> bytes;
    std::array<unsigned char, 32> sha256{};
    std::optional<std::uint64_t> last_modified{};  // seconds since the epoch
    std::optional<std::uint64_t> created{};
};

/// Entries sorted by path in byte order, with the index of their paths.
struct Table {
    std::span<Entry const> entries;
    Files const& files;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool operator==(Response const&) const = default;
};

/// The inclusive byte range a Range header value asks of a file of `length` bytes; nothing
/// when it is absent, malformed, a list, or unsatisfiable (the file is then sent whole).
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(
    std::optional<std::string_view> range, std::uint64_t length);

/// The answer to a request for `path` (the URI's path, no query) with an optional Range value.
/// Never fails: anything not found is a plain-text 404.
Response respond(Table const& table, std::string_view path, std::optional<std::string_view> range);

}  // namespace norvo_app::assets
