#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// Reading a printed help text back, for the tests of the help and of the programs that print it.
namespace norvo_help::testing {

/// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(std::string const& text);

/// Fails the test for each line of `text` wider than `width` columns, unless it holds one word
/// wider than its room (in the example, with the " \" that continues the command).
void expect_within(std::string const& text, std::size_t width);

/// The words of the example whose "\nExample:\n" heading starts at `at` in `help`: its comment
/// lines dropped and its continued lines joined back, as a shell reads them.
std::vector<std::string> example_words_at(std::string const& help, std::size_t at);

/// The words of the example at the end of `help`, or none when it has no example.
std::vector<std::string> example_words(std::string const& help);

}  // namespace norvo_help::testing
