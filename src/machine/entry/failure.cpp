/*
 * Flattens a failure into one line: message "a" with causes "b" and "c" gives "a: b: c"; without
 * causes, just "a".
 */
#include "machine/entry/failure.hpp"

namespace norvo_machine::entry {

std::string Failure::display() const {
    std::string text = message;
    for (auto const& cause : causes) {
        text += ": ";
        text += cause;
    }
    return text;
}

Failure Failure::with_cause(std::string message, std::string cause) {
    return Failure{.message = std::move(message), .causes = {std::move(cause)}};
}

}  // namespace norvo_machine::entry
