/*
 * Lays text out in indented lines and splits command strings into words. wrap takes one
 * newline-separated paragraph at a time and fills lines greedily, measuring words with columns;
 * shell_words is a separate single pass over the characters. Neither keeps state between calls.
 */
#include "help/wrap.hpp"

#include <algorithm>

namespace norvo_help {

// Counts every byte that does not continue a code point, so the two bytes of "\xc3\xa9" make one
// column.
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
    if (text.empty()) {
        return lines;
    }
    std::size_t start = 0;
    // `<=` lets a text that ends in "\n" yield a last line holding only its indentation. Without a
    // further newline `stop` is the text's size, so `start` passes it and the loop ends.
    while (start <= text.size()) {
        auto const stop = std::min(text.find('\n', start), text.size());
        auto const paragraph = text.substr(start, stop - start);
        // A list item ("- ...") goes on under its first word.
        std::size_t const hang = paragraph.starts_with("- ") ? rest + 2 : rest;
        // `first` applies to the very first output line only; a later paragraph opens at `rest`,
        // and only its continuation lines use `hang`.
        std::string line(lines.empty() ? first : rest, ' ');
        std::size_t used = line.size();
        bool empty = true;
        std::size_t at = 0;
        while (at < paragraph.size()) {
            auto end = paragraph.find(' ', at);
            end = end == std::string_view::npos ? paragraph.size() : end;
            auto const word = paragraph.substr(at, end - at);
            at = end + 1;
            // Neighbouring spaces give an empty word here, which is how a run of them counts once.
            if (word.empty()) {
                continue;
            }
            auto const wide = columns(word);
            // The 1 is the joining space. A line without words is never broken, so an overlong
            // word is placed on it instead of leaving an indented blank line behind.
            if (!empty && used + 1 + wide > width) {
                lines.push_back(std::move(line));
                // assign gives the moved-from string a known value again before it is reused.
                line.assign(hang, ' ');
                used = hang;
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
        lines.push_back(std::move(line));
        start = stop + 1;
    }
    return lines;
}

std::vector<std::string> shell_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' sets it without adding a character, so
    // the next blank still pushes a word.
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
            // Leaves `i` on the closing quote, which the loop's increment then passes. An unclosed
            // quote takes the rest of the command.
            i = stop;
        } else if (c == '"') {
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                // Inside double quotes a backslash goes away only before one of these four
                // characters; before any other it stays in the word.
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
