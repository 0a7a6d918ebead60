#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "machine/usage/ledger.hpp"
#include "machine/usage/source.hpp"

/// Listing a usage source's files and reading what is new in one of them since its cursor.
/// Files and databases are opened read-only and never changed.
namespace norvo_machine::usage {

using ledger::FileCursor;

/// Bytes hashed before an offset to check that a file still holds what was read.
inline constexpr std::size_t tail_window = 4096;
/// The most of one file's lines that one result holds; a longer line is passed over whole.
inline constexpr std::uint64_t max_batch_bytes = 64ull << 20;
/// The largest whole JSON file read.
inline constexpr std::uint64_t whole_file_limit = 64ull << 20;
inline constexpr std::int64_t page_rows = 5000;
inline constexpr int pages_per_read = 40;

/// What one read found, to record with its cursor.
struct NewLines {
    std::vector<norvo_usage::UsageEvent> events{};
    FileCursor cursor{};
    std::uint64_t rejected = 0;
    /// Read again from the start although it had a cursor (JSON lines only).
    bool restarted = false;
    /// The read stopped at the batch limit: more complete lines follow the new cursor.
    bool more = false;
};

/// The files of `source` to read, in the walk's order: regular files under each root whose name
/// matches the source's patterns (database sources only look at a root's direct entries;
/// symbolic links below a root are not followed), then its named files that exist. Never fails.
std::vector<std::filesystem::path> files(Source const& source);

/// What is new in the file since `cursor`, or nothing: unchanged, or it could not be opened or
/// read (the next scan tries again from the same cursor).
std::optional<NewLines> read_file(std::filesystem::path const& path, ReaderKind reader,
                                  norvo_usage::AgentId const& agent,
                                  norvo_usage::SourceId const& source,
                                  norvo_usage::FileHash const& file,
                                  std::optional<FileCursor> const& cursor);

/// The first 16 bytes of SHA-256 over the (at most) 4096 bytes before `end`; nothing when they
/// cannot all be read. The file's offset is left where it was.
std::optional<norvo_usage::Digest16> tail(int fd, std::uint64_t end);

}  // namespace norvo_machine::usage
