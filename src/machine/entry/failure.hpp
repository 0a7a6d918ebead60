#pragma once

#include <expected>
#include <string>
#include <vector>

namespace norvo_machine::entry {

/// A command's failure: a message and the chain of its causes, printed by the program as
/// "norvo: {message}: {cause}: {cause}".
struct Failure {
    std::string message;
    std::vector<std::string> causes{};

    /// The message followed by each cause, joined by ": ".
    std::string display() const;

    /// `message` with `cause` as its first cause.
    static Failure with_cause(std::string message, std::string cause);
};

/// An exit status chosen by the command, or its failure (which ends the program with 1).
using Status = std::expected<int, Failure>;

}  // namespace norvo_machine::entry
