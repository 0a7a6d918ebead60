#include "eye-macos/outline.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "eye-macos/keymap.hpp"

namespace norvo_eye_macos::outline {

namespace {

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

bool space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

constexpr std::size_t clip_chars = 120;

}  // namespace

std::string role_word(std::optional<std::string> const& role) {
    if (!role) {
        return "Unknown";
    }
    std::string_view r = *role;
    if (r.size() > 1 && r.starts_with("AX")) {
        r.remove_prefix(2);
    }
    return r.empty() ? "Unknown" : std::string(r);
}

std::optional<std::string> title_of(std::optional<std::string> const& title,
                                    std::optional<std::string> const& description) {
    if (title && !blank(*title)) {
        return title;
    }
    return description;
}

std::string number_text(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 &&
        v < 9223372036854775808.0) {
        return std::to_string(static_cast<std::int64_t>(v));
    }
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return fmt::format("{}", v);
    }
    return std::string(buf, end);
}

std::string clip(std::string_view text) {
    auto chars = keymap::scalars(text);
    for (auto& c : chars) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            c = ' ';
        }
    }
    std::size_t first = 0;
    while (first < chars.size() && space(chars[first])) {
        ++first;
    }
    std::size_t last = chars.size();
    while (last > first && space(chars[last - 1])) {
        --last;
    }
    std::string out;
    std::size_t i = first;
    for (; i < last && i - first < clip_chars; ++i) {
        if (chars[i] == '"' || chars[i] == '\\') {
            out.push_back('\\');
        }
        append_utf8(out, chars[i]);
    }
    if (i < last) {
        out += "…";
    }
    return out;
}

std::string render_line(Node const& node) {
    std::string out(std::size_t{node.depth} * 2, ' ');
    out += fmt::format("[e{}] {}", node.number, node.role);
    // A text of only spaces and control characters shows nothing.
    if (auto title = node.title ? clip(*node.title) : std::string(); !title.empty()) {
        out += fmt::format(" \"{}\"", title);
    }
    if (auto value = node.value ? clip(*node.value) : std::string(); !value.empty()) {
        out += fmt::format(" value=\"{}\"", value);
    }
    if (!node.flags.empty()) {
        out += " (";
        for (std::size_t i = 0; i < node.flags.size(); ++i) {
            if (i > 0) {
                out += ", ";
            }
            out += node.flags[i];
        }
        out += ")";
    }
    return out;
}

std::string render(std::vector<Node> const& nodes) {
    std::string out;
    for (auto const& n : nodes) {
        out += render_line(n);
        out += '\n';
    }
    return out;
}

std::optional<std::uint64_t> id_number(std::string_view id) {
    if (id.size() < 2 || id[0] != 'e' || id[1] == '0') {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
    if (ec != std::errc{} || end != id.data() + id.size()) {
        return std::nullopt;
    }
    return n;
}

norvo_tools::ToolError not_in_tree(std::string_view id) {
    return norvo_tools::ToolError{
        norvo_tools::ErrorCode::element_gone,
        fmt::format("element {} is not in the latest tree: take a new ui_snapshot", id)};
}

}  // namespace norvo_eye_macos::outline
