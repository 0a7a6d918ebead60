#include "app/assets/files.hpp"

#include <vector>

namespace norvo_app::assets {

namespace {

constexpr std::size_t most_segments = 8;

std::string join(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) {
        return std::string(name);
    }
    std::string out(prefix);
    out += '/';
    out += name;
    return out;
}

// The text after the last "." of a name that does not begin with that ".".
std::optional<std::string_view> extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

bool is_page_extension(std::string_view ext) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string l;
    for (char c : ext) {
        l += lower(c);
    }
    return l == "html" || l == "htm";
}

}  // namespace

Files Files::from(std::span<std::string_view const> paths) {
    Files f;
    for (auto path : paths) {
        f.files_.emplace(path);
        for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            f.dirs_.emplace(path.substr(0, slash));
        }
    }
    return f;
}

bool Files::has(std::string_view path) const { return files_.contains(std::string(path)); }

Resolved Files::found(std::string_view path) const {
    if (has(path)) {
        return Found{std::string(path)};
    }
    return Missing{};
}

Resolved Files::resolve(std::string_view request) const {
    if (request.empty() || request.front() != '/') {
        return Missing{};
    }
    if (request == "/") {
        return found("index.html");
    }
    auto rest = request.substr(1);
    bool stripped = false;
    while (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
        stripped = true;
    }
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        auto slash = rest.find('/', start);
        segments.push_back(rest.substr(start, slash == rest.npos ? rest.npos : slash - start));
        if (slash == rest.npos) {
            break;
        }
        start = slash + 1;
    }
    if (segments.size() > most_segments) {
        return Missing{};
    }
    for (auto s : segments) {
        if (s.empty() || s == "." || s == ".." || s.find('\\') != s.npos) {
            return Missing{};
        }
    }
    if (stripped) {
        std::string alias(1, '/');
        alias.append(rest);
        return Alias{std::move(alias)};
    }
    if (auto ext = extension(segments.back()); ext && is_page_extension(*ext)) {
        return Missing{};
    }
    auto path = walk("", segments);
    if (!path) {
        return Missing{};
    }
    return found(*path);
}

std::optional<std::string> Files::walk(std::string_view prefix,
                                       std::span<std::string_view const> segments) const {
    if (segments.empty()) {
        return std::nullopt;
    }
    if (segments.size() > 1) {
        for (auto candidate : {segments.front(), std::string_view("_")}) {
            auto dir = join(prefix, candidate);
            if (dirs_.contains(dir)) {
                if (auto r = walk(dir, segments.subspan(1))) {
                    return r;
                }
            }
        }
        return std::nullopt;
    }
    auto leaf = segments.front();
    auto dot = leaf.rfind('.');
    auto ext = dot == leaf.npos ? std::string_view() : leaf.substr(dot + 1);
    std::string placeholder = ext.empty() ? "_" : "_." + std::string(ext);
    for (auto const& c : {join(prefix, leaf), join(prefix, leaf) + ".html",
                          join(prefix, placeholder), join(prefix, placeholder) + ".html"}) {
        if (has(c)) {
            return c;
        }
    }
    return std::nullopt;
}

}  // namespace norvo_app::assets
