#pragma once

#include <string>

namespace norvo_machine::config {

/// The first problem found when machine.json is typed: the dotted path of the offending value
/// or key (empty for the document as a whole) and the reader's message for it.
struct Invalid {
    std::string path;
    std::string message;

    /// "{path}: {message}", or the message alone when the path is empty.
    std::string text() const { return path.empty() ? message : path + ": " + message; }

    bool operator==(Invalid const&) const = default;
};

}  // namespace norvo_machine::config
