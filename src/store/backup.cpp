#include "store/backup.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "store/make_private.hpp"

namespace norvo_store {

namespace sys = norvo_platform::sys;

namespace {

bool is_bak(std::filesystem::path const& name) {
    auto ext = name.extension().string();  // ".BAK"
    if (ext.size() != 4) {
        return false;
    }
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".bak";
}

void remove_older_backups(std::filesystem::path const& folder, std::string const& name,
                          std::filesystem::path const& keep) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) {
        return;
    }
    auto prefix = name + ".";
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return;
        }
        auto entry_name = it->path().filename();
        if (entry_name.native().starts_with(prefix) && is_bak(entry_name) &&
            entry_name != keep.filename()) {
            (void)sys::unlink(it->path());
        }
    }
}

}  // namespace

std::filesystem::path backup_path(std::filesystem::path const& path, std::uint32_t version) {
    auto folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    return folder / fmt::format("{}.{}.bak", path.filename().native(), version);
}

Result<void> backup_before_migration(Connection& conn, std::filesystem::path const& path,
                                     std::uint32_t version) {
    auto backup = backup_path(path, version);
    (void)sys::unlink(backup);

    // VACUUM INTO fills an empty file it finds and keeps that file's mode, so the copy of the
    // user's data is private from its first byte rather than once it is complete.
    auto created = sys::open(backup, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!created) {
        return std::unexpected(StoreError::file(std::move(created).error()));
    }
    created->reset();

    auto vacuum = NORVO_TRY_MAP(conn.prepare("VACUUM INTO ?1"), StoreError::sqlite);
    // The path goes in as its bytes: SQLite hands them to open() unchanged, so the copy lands
    // on the very file made above, even when the name is not UTF-8.
    NORVO_TRY_MAP(vacuum.bind_text(1, backup.native()), StoreError::sqlite);
    NORVO_TRY_MAP(vacuum.step(), StoreError::sqlite);
    NORVO_TRY_MAP(make_private(backup), StoreError::file);

    remove_older_backups(backup.parent_path(), path.filename().native(), backup);
    return {};
}

}  // namespace norvo_store
