#include "help/page.hpp"

#include <algorithm>

#include "help/wrap.hpp"

namespace norvo_help {

namespace {

constexpr std::size_t indent = 2;
constexpr std::size_t gap = 2;
// A head wider than this sits on a line of its own, its text beneath it in the column.
constexpr std::size_t widest_head = 30;

void add_lines(std::string& out, std::vector<std::string> const& lines) {
    for (auto const& line : lines) {
        out += line;
        out += '\n';
    }
}

void render_section(std::string& out, Section const& section, std::size_t width) {
    out += section.title;
    out += ":\n";
    std::size_t const cap = std::min(widest_head, width / 3);
    std::size_t head_width = 0;
    for (auto const& entry : section.entries) {
        auto const wide = columns(entry.head);
        if (wide <= cap) {
            head_width = std::max(head_width, wide);
        }
    }
    std::size_t const column = indent + head_width + gap;
    for (auto const& entry : section.entries) {
        auto const wide = columns(entry.head);
        auto text = wrap(entry.text, width, column, column);
        if (wide <= head_width && !text.empty()) {
            // The head goes into the first line's indent.
            text.front().replace(0, indent + wide, std::string(indent, ' ') + entry.head);
            add_lines(out, text);
            continue;
        }
        add_lines(out, wrap(entry.head, width, indent, indent + 4));
        add_lines(out, text);
    }
}

// The words of a command as written, quotes kept: a quoted part is never broken.
std::vector<std::string_view> raw_words(std::string_view command) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < command.size()) {
        if (command[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t const begin = i;
        while (i < command.size() && command[i] != ' ') {
            if (command[i] == '\'' || command[i] == '"') {
                auto const close = command.find(command[i], i + 1);
                i = close == std::string_view::npos ? command.size() : close + 1;
            } else {
                i += command[i] == '\\' ? 2 : 1;
            }
        }
        i = std::min(i, command.size());
        words.push_back(command.substr(begin, i - begin));
    }
    return words;
}

void render_example(std::string& out, Example const& example, std::size_t width) {
    out += "Example:\n";
    // A comment too long for one line goes on with a "#" of its own on each line.
    for (auto line : wrap(example.comment, width, indent + 2, indent + 2)) {
        line.replace(indent, 1, "#");
        out += line;
        out += '\n';
    }
    // Every line but the last ends in " \", so it needs two columns more.
    std::size_t const room = width > 2 ? width - 2 : 0;
    std::string line(indent, ' ');
    std::size_t used = indent;
    bool empty = true;
    for (auto word : raw_words(example.command)) {
        auto const wide = columns(word);
        if (!empty && used + 1 + wide > room) {
            out += line;
            out += " \\\n";
            line.assign(indent + 4, ' ');
            used = indent + 4;
            empty = true;
        }
        if (!empty) {
            line += ' ';
            ++used;
        }
        line += word;
        used += wide;
        empty = false;
    }
    out += line;
    out += '\n';
}

}  // namespace

std::string render(Page const& page, std::size_t width) {
    std::string out;
    if (!page.about.empty()) {
        add_lines(out, wrap(page.about, width, 0, 0));
        out += '\n';
    }
    constexpr std::string_view usage_word = "Usage: ";
    auto usage = wrap(std::string(usage_word) + page.usage, width, 0, usage_word.size());
    add_lines(out, usage);
    for (auto const& section : page.sections) {
        if (section.entries.empty()) {
            continue;
        }
        out += '\n';
        render_section(out, section, width);
    }
    if (page.example) {
        out += '\n';
        render_example(out, *page.example, width);
    }
    return out;
}

}  // namespace norvo_help
