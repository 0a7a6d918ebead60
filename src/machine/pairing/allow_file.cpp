#include "base/white_space.hpp"
#include "machine/pairing/pairing.hpp"

// The text of clients.allow, read without any I/O: the fuzz target builds this file alone.
namespace norvo_machine::pairing {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string_view> first_word(std::string_view line) {
    auto const cut = norvo_base::trim_space(line.substr(0, line.find('#')));
    if (cut.empty()) {
        return std::nullopt;
    }
    return cut.substr(0, norvo_base::find_space(cut).first);
}

std::vector<Entry> entries(std::string_view text) {
    std::vector<Entry> out;
    for (auto const& line : split_lines(text)) {
        auto const cut = norvo_base::trim_space(std::string_view(line).substr(0, line.find('#')));
        if (cut.empty()) {
            continue;
        }
        auto [at, len] = norvo_base::find_space(cut);
        out.push_back(Entry{.key = std::string(cut.substr(0, at)),
                            .note = std::string(norvo_base::trim_space(cut.substr(at)))});
    }
    return out;
}

}  // namespace norvo_machine::pairing
