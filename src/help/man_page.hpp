#pragma once

#include <string>
#include <vector>

#include "help/page.hpp"

/// A program's manual page as data, and its roff form (the man(7) macros).
namespace norvo_help {

/// A tagged paragraph: a command or an option, what it does, and the entries beneath it.
struct ManEntry {
    std::string head;  // "norvo config set <KEY> <VALUE>" or "--unit <UNIT>"
    std::string text{};
    std::vector<ManEntry> entries{};
};

struct ManSection {
    std::string title;  // "COMMANDS"
    std::string text{};
    std::vector<ManEntry> entries{};
};

struct ManPage {
    std::string name;  // "norvo"
    int section = 1;
    std::string version;
    std::string summary;                 // the NAME line's words after the dash
    std::vector<std::string> synopsis;   // usage lines, the program's name first
    std::string description;             // paragraphs, "\n" between them
    std::vector<ManSection> sections{};  // COMMANDS, OPTIONS, ... in order
    std::vector<Example> examples{};
    std::vector<Entry> files{};           // a path and what it holds
    std::vector<std::string> see_also{};  // "norvo-app(1)"
};

/// The page in roff: NAME, SYNOPSIS, DESCRIPTION, the page's own sections, EXAMPLES, FILES and
/// SEE ALSO. Text written between backticks comes out bold; in heads, words in <> or [] come
/// out italic and the others bold.
std::string render_man(ManPage const& page);

}  // namespace norvo_help
