#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace norvo_exec::sandbox::detail {

/// Why one step of confining the helper failed, as the sentence it prints.
struct Failure {
    std::string text;
};

template <class T = void>
using Step = std::expected<T, Failure>;

/// "{what}: {the system's text for code}".
std::unexpected<Failure> failed(std::string const& what, int code = errno);

}  // namespace norvo_exec::sandbox::detail
