#pragma once

#include <filesystem>

#include "platform/sys.hpp"

namespace norvo_store {

/// Sets mode 0600 on the database file at `path`, then on its "-wal" and "-shm" companions.
/// A file that does not exist is skipped; the first other failure is returned and the files
/// after it are left alone.
norvo_platform::sys::Result<void> make_private(std::filesystem::path const& path);

}  // namespace norvo_store
