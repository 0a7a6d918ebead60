#include "app/assets/respond.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "buildinfo/build_values.hpp"

namespace norvo_app::assets {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// An unsigned decimal that fits 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

Entry const* find(std::span<Entry const> entries, std::string const& path) {
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](Entry const& e, std::string const& p) { return e.path < p; });
    if (it == entries.end() || it->path != path) {
        return nullptr;
    }
    return &*it;
}

Response missing(Table const& table, std::string_view path) {
    std::string shown;
    for (char c : path) {
        if (c == '\r' || c == '\n') {
            shown += "\\n";
        } else {
            shown += c;
        }
    }
    bool const exported = find(table.entries, "computer.html") != nullptr;
    return Response{404,
                    {{"Content-Type", "text/plain"}},
                    fmt::format("norvo asset not found: path={}; source={}; version={}; rebuild "
                                "and reinstall the app bundle",
                                shown, exported ? "window-export" : "no-export",
                                norvo_buildinfo::BUILD.version)};
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(
    std::optional<std::string_view> range, std::uint64_t len) {
    if (!range || range->size() < 6 || !range->starts_with("bytes=") || len == 0) {
        return std::nullopt;
    }
    auto rest = range->substr(6);
    auto dash = rest.find('-');
    if (dash == rest.npos) {
        return std::nullopt;
    }
    auto left = trim(rest.substr(0, dash));
    auto right = trim(rest.substr(dash + 1));
    std::optional<std::uint64_t> start, end;
    if (!left.empty() && !(start = number(left))) {
        return std::nullopt;
    }
    if (!right.empty() && !(end = number(right))) {
        return std::nullopt;
    }
    std::uint64_t first = 0, last = 0;
    if (start && end) {
        first = *start;
        last = std::min(*end, len - 1);
    } else if (start) {
        first = *start;
        last = len - 1;
    } else if (end) {
        first = *end > len ? 0 : len - *end;
        last = len - 1;
    } else {
        return std::nullopt;
    }
    if (first > last) {
        return std::nullopt;
    }
    return std::pair{first, last};
}

Response respond(Table const& table, std::string_view path, std::optional<std::string_view> range) {
    auto resolved = table.files.resolve(path);
    if (auto const* alias = std::get_if<Alias>(&resolved)) {
        resolved = table.files.resolve(alias->path);
        if (!std::holds_alternative<Found>(resolved)) {
            resolved = Missing{};
        }
    }
    auto const* found = std::get_if<Found>(&resolved);
    if (!found) {
        return missing(table, path);
    }
    auto key = found->path;
    std::replace(key.begin(), key.end(), '\\', '/');
    auto const* entry = find(table.entries, key);
    if (!entry) {
        return missing(table, path);
    }
    auto const bytes = entry->bytes;
    auto text = [&](std::size_t from, std::size_t count) {
        return std::string(reinterpret_cast<char const*>(bytes.data()) + from, count);
    };
    if (auto r = byte_range(range, bytes.size())) {
        return Response{
            206,
            {{"Content-Type", std::string(entry->mime)},
             {"Accept-Ranges", "bytes"},
             {"Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->second, bytes.size())}},
            text(r->first, r->second - r->first + 1)};
    }
    return Response{200,
                    {{"Content-Type", std::string(entry->mime)}, {"Accept-Ranges", "bytes"}},
                    text(0, bytes.size())};
}

}  // namespace norvo_app::assets
