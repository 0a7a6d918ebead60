#include "exec/group_guard.hpp"

#include <fmt/format.h>

namespace norvo_exec {

std::string cannot_start(std::string const& program, ExecError const& error) {
    return fmt::format("cannot start {}: {}", program, error.message());
}

}  // namespace norvo_exec
