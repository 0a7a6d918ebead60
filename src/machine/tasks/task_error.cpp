#include "machine/tasks/task_error.hpp"

#include <fmt/format.h>

namespace norvo_machine::tasks {

char const* kind_name(TaskKind kind) { return kind == TaskKind::pty ? "pty" : "pipe"; }

std::string TaskError::message() const {
    switch (kind) {
        case TaskErrorKind::NoSuchTask:
            return "no such task";
        case TaskErrorKind::Exists:
            return fmt::format("task {} already exists", id);
        case TaskErrorKind::EmptyCommand:
            return "empty command";
        case TaskErrorKind::Start:
            return fmt::format("cannot start: {}", detail);
        case TaskErrorKind::Stop:
            return fmt::format("cannot stop: {}", detail);
    }
    return detail;
}

}  // namespace norvo_machine::tasks
