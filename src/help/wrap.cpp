#include "help/wrap.hpp"

namespace norvo_help {

std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) belong to the code point before them.
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

std::vector<std::string> wrap(std::string_view text, std::size_t width, std::size_t first,
                              std::size_t rest) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;  // columns of `line`, its indent included
    bool empty = true;     // `line` holds no word yet
    auto start = [&](std::size_t indent) {
        line.assign(indent, ' ');
        used = indent;
        empty = true;
    };
    auto finish = [&] {
        lines.push_back(std::move(line));
        start(rest);
    };
    if (text.empty()) {
        return lines;
    }
    start(first);
    std::size_t at = 0;
    while (at <= text.size()) {
        auto const end = text.find_first_of(" \n", at);
        auto const word = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        if (!word.empty()) {
            auto const wide = columns(word);
            if (!empty && used + 1 + wide > width) {
                finish();
            }
            if (!empty) {
                line += ' ';
                ++used;
            }
            line += word;
            used += wide;
            empty = false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        if (text[end] == '\n') {
            finish();
        }
        at = end + 1;
    }
    if (!empty || lines.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> shell_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char const c = command[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\'') {
            auto const close = command.find('\'', i + 1);
            auto const stop = close == std::string_view::npos ? command.size() : close;
            word += command.substr(i + 1, stop - i - 1);
            i = stop;
        } else if (c == '"') {
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                if (command[i] == '\\' && i + 1 < command.size() &&
                    (command[i + 1] == '"' || command[i + 1] == '\\' || command[i + 1] == '$' ||
                     command[i + 1] == '`')) {
                    ++i;
                }
                word += command[i];
            }
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else {
            word += c;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace norvo_help
