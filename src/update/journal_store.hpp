#pragma once

#include <filesystem>

#include "update/file_system.hpp"
#include "update/journal.hpp"

namespace norvo_update {

/// Who may own the journal file that `load` accepts.
enum class JournalTrust {
    any,    // whatever is at the path
    owner,  // a regular file, not a link, owned by us or root and not writable by others
};

/// The only way the update journal reaches the disk and comes back.
class JournalStore {
public:
    explicit JournalStore(std::filesystem::path path, FileSystem const& fs = real_file_system(),
                          JournalTrust trust = JournalTrust::any)
        : path_(std::move(path)), fs_(&fs), trust_(trust) {}

    std::filesystem::path const& path() const { return path_; }

    /// Reads, parses (unknown keys skipped) and validates the journal. A missing file is `Io`.
    UpdateResult<UpdateJournal> load() const;

    /// Validates, then replaces the file whole: a new temporary file of a random name (0644
    /// before the mask) beside it is written, flushed and renamed over it, then the folder is
    /// flushed. After a crash at any point the path holds the old or the new complete journal;
    /// the temporary a killed save left goes with the next save.
    UpdateResult<void> save(UpdateJournal const& journal) const;

    /// The journal's pretty text.
    static UpdateResult<std::string> serialise(UpdateJournal const& journal);

private:
    std::filesystem::path path_;
    FileSystem const* fs_;
    JournalTrust trust_;
};

}  // namespace norvo_update
