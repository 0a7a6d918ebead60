#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A program's help page as data, and its layout at a given width.
namespace norvo_help {

/// One invocation to show under a command's help, with what it does.
struct Example {
    std::string command;  // as typed at a shell, the program's name first
    std::string comment;  // one line: what it does
};

/// One row of a section: "--unit <UNIT>" and what it means.
struct Entry {
    std::string head;
    std::string text{};
};

struct Section {
    std::string title;  // "Options"
    std::vector<Entry> entries{};
};

struct Page {
    std::string about;  // paragraphs, "\n" between them
    std::string usage;  // "norvo config set <KEY> <VALUE>", without "Usage: "
    std::vector<Section> sections{};
    std::optional<Example> example{};
};

/// The page as text whose lines are at most `width` columns, except where one word is wider:
/// the about text, the usage line, each section with its entries' texts in a column of their
/// own (wrapped with a hanging indent beneath it), and the example last, its command broken
/// between words with a trailing " \" so that it still pastes into a shell.
std::string render(Page const& page, std::size_t width);

}  // namespace norvo_help
