#include "help/tests/support/help_text.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include "help/wrap.hpp"

namespace norvo_help::testing {

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void expect_within(std::string const& text, std::size_t width) {
    for (auto const& line : lines_of(text)) {
        if (columns(line) <= width) {
            continue;
        }
        auto word = line.substr(line.find_first_not_of(' '));
        if (word.ends_with(" \\")) {
            word.resize(word.size() - 2);
        }
        EXPECT_EQ(word.find(' '), std::string::npos) << "wider than " << width << ": " << line;
    }
}

std::vector<std::string> example_words_at(std::string const& help, std::size_t at) {
    std::string command;
    for (auto const& line : lines_of(help.substr(at + 10))) {
        if (!line.starts_with("  #")) {
            command += line.ends_with(" \\") ? line.substr(0, line.size() - 2) : line;
        }
    }
    return shell_words(command);
}

std::vector<std::string> example_words(std::string const& help) {
    auto const at = help.rfind("\nExample:\n");
    if (at == std::string::npos) {
        return {};
    }
    return example_words_at(help, at);
}

}  // namespace norvo_help::testing
