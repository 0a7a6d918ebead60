#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvo_machine::tasks {

enum class TaskKind { pty, pipe };

/// "pty" or "pipe".
char const* kind_name(TaskKind kind);

/// The end of one task; both absent when the end could not be observed.
struct Ended {
    std::uint64_t task = 0;
    std::optional<std::int32_t> code{};
    std::optional<std::int32_t> signal{};

    bool operator==(Ended const&) const = default;
};

enum class TaskErrorKind { NoSuchTask, Exists, EmptyCommand, Start, Stop };

/// A task operation's failure.
struct TaskError {
    TaskErrorKind kind;
    std::uint64_t id = 0;  // Exists
    std::string detail{};  // Start and Stop

    /// "no such task", "task 7 already exists", "empty command", "cannot start: {}",
    /// "cannot stop: {}".
    std::string message() const;
};

}  // namespace norvo_machine::tasks
