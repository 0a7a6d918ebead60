#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "wire/session_file.hpp"

/// The pieces of a session scan that look at single files.
namespace norvo_machine::sessions {

/// The regular ".jsonl" files under `folder` at any depth, in walk order. Links are neither
/// listed nor followed; unreadable folders and entries are skipped.
std::vector<std::filesystem::path> jsonl_files(std::filesystem::path const& folder);

/// The row of one session file: `session` is the file name without its last extension.
norvo_wire::SessionFile file_row(std::string vendor, std::filesystem::path const& path,
                                 std::string path_text, struct stat const& meta, bool kept,
                                 bool gone);

/// The working folder an agent recorded in the first 16 lines of a session file: a line's
/// string "cwd", else its "payload" object's string "cwd". Reads at most 4 MiB; a line that
/// is not UTF-8 ends the search. Opens without blocking and reads only a regular file.
std::optional<std::string> read_cwd(std::filesystem::path const& path);

/// The bytes available to the user on the file system of `path`, or of its nearest existing
/// ancestor; nothing when it cannot be measured.
std::optional<std::uint64_t> free_bytes(std::filesystem::path const& path);

/// Up to `max` bytes of the regular file `path`, read from `max` bytes before its end when it
/// is longer; `trimmed` tells whether the start was cut. Nothing for a file that cannot be
/// opened or is not regular.
struct Tail {
    std::string bytes;
    bool trimmed = false;
};

std::optional<Tail> read_tail(std::filesystem::path const& path, std::size_t max);

}  // namespace norvo_machine::sessions
