#pragma once

#include <cstdint>
#include <string>

/// Names for publishing a Unix socket: a server binds under a temporary name in the target
/// folder, then renames the socket over its final name, so clients never see a half-set-up one.
namespace norvo_ipc::local {

/// A fresh file name (no folder) to bind a socket under before it is moved into place: ".t",
/// the process id in base 36, then a process-wide counter in base 36, with no separator.
/// Threads of one process never get the same name until the counter wraps after 2^32 names.
std::string temp_name();

/// `value` in base 36, lower case, most significant digit first, "0" for zero.
std::string base36(std::uint32_t value);

namespace detail {

/// The temporary name for a given process id and counter value.
std::string temp_name_for(std::uint32_t pid, std::uint32_t counter);

}  // namespace detail

}  // namespace norvo_ipc::local
