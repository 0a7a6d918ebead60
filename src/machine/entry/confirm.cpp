/*
 * Puts a yes/no question to a person and reads one line as the answer. `confirm` keeps "no"
 * (false) apart from "could not ask" (a failure), and leaves the meaning of the line to `is_yes`.
 */
#include "machine/entry/confirm.hpp"

#include <fmt/format.h>
#include <string>

#include "base/white_space.hpp"

namespace norvo_machine::entry {

bool is_yes(std::string_view line) {
    std::string folded(norvo_base::trim_space(line));
    for (auto& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The whole line must match: " Yes " folds to "yes" and agrees, while "yes please" does not.
    return folded == "y" || folded == "yes";
}

std::expected<bool, Failure> confirm(Console& console, std::string_view question,
                                     std::string_view hint) {
    if (!console.can_ask()) {
        return std::unexpected(Failure{fmt::format("no terminal to confirm: run {}", hint)});
    }
    // One write, so that the question is not torn by another writer.
    console.err << fmt::format("{} [y/N] ", question) << std::flush;
    // Checked before reading, so nobody is left waiting on a question that was never shown.
    if (!console.err) {
        return std::unexpected(Failure{"cannot write the question to standard error"});
    }
    std::string line;
    if (!std::getline(console.in, line)) {
        if (console.in.bad()) {
            return std::unexpected(Failure{"cannot read the answer from standard input"});
        }
        return false;  // end of input
    }
    return is_yes(line);
}

}  // namespace norvo_machine::entry
