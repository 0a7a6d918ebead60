#include "keystore/file_store.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/result.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"
#include "platform/sys_random.hpp"

namespace norvo_keystore::file {

namespace {

using Path = std::filesystem::path;

constexpr mode_t private_file_mode = 0600;
constexpr mode_t private_folder_mode = 0700;

// Read one byte past a key so that a longer file is told apart from a key.
constexpr std::size_t read_limit = Material::size + 1;

// A stack buffer for key bytes, wiped when it goes out of scope.
struct WipedBuffer {
    std::array<std::byte, read_limit> bytes{};

    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::span<std::byte const> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

FileStore::FileStore(std::filesystem::path folder, Syscalls const& sys)
    : folder_(std::move(folder)), sys_(&sys) {}

std::filesystem::path FileStore::path(Account account) const {
    return folder_ / key_file_name(account);
}

StoreKind FileStore::backend() const { return StoreKind::file; }

Result<Lookup> FileStore::get(Account account) const {
    auto const file = path(account);
    auto fd = sys_->open_read(file);
    if (!fd) {
        if (fd.error().code == ENOENT) {
            return Lookup{};
        }
        return std::unexpected(StoreError::io_error(file, IoError::from_sys(fd.error())));
    }
    auto st = sys_->fstat(fd->get());
    if (!st) {
        return std::unexpected(StoreError::io_error(file, IoError::from_sys(st.error())));
    }
    // Reading through a second name changes nothing, so a key with a second link (a backup
    // made with `ln`, or the temporary name of a crashed writer) is read; only what writes
    // through the file itself needs it to have one name.
    auto judged = *st;
    judged.st_nlink = 1;
    if (auto refusal = norvo_platform::refuse_own_file(judged, file)) {
        return std::unexpected(StoreError::io_error(
            file, IoError::other(std::string(norvo_platform::refusal_text(*refusal)))));
    }
    if (st->st_nlink > 1) {
        drop_leftover_names(account, *st);
    }
    if ((st->st_mode & 0077) != 0) {
        return std::unexpected(
            StoreError::exposed(file, static_cast<std::uint32_t>(st->st_mode & 0777)));
    }
    WipedBuffer buf;
    std::size_t filled = 0;
    while (filled < read_limit) {
        auto n = sys_->read(fd->get(), std::span(buf.bytes).subspan(filled));
        if (!n) {
            return std::unexpected(StoreError::io_error(file, IoError::from_sys(n.error())));
        }
        if (*n == 0) {
            break;
        }
        filled += *n;
    }
    if (filled >= moved_marker.size() &&
        std::memcmp(buf.bytes.data(), moved_marker.data(), moved_marker.size()) == 0) {
        return std::unexpected(StoreError::moved(file));
    }
    // Reading stops only at the end of the file or past 32 bytes, so 32 means the file ended.
    if (filled == Material::size) {
        return Lookup{Material(std::span(buf.bytes).first<Material::size>())};
    }
    return std::unexpected(StoreError::bad_length(file, static_cast<std::uint64_t>(st->st_size)));
}

Result<void> FileStore::set(Account account, Material const& material) const {
    if (auto made = sys_->mkdir_all(folder_, private_folder_mode); !made) {
        return std::unexpected(StoreError::io_error(folder_, IoError::from_sys(made.error())));
    }
    auto const file = path(account);
    auto temp = temp_name(file);
    if (!temp) {
        return std::unexpected(StoreError::io_error(file, temp.error()));
    }
    auto owner = NORVO_TRY(new_file_owner(file));
    if (auto written = write_private(*temp, material.bytes(), *sys_, owner); !written) {
        (void)sys_->unlink(*temp);
        return std::unexpected(StoreError::io_error(file, written.error()));
    }
    // The key gets its name in one step that refuses an existing name, so a key already there
    // is never touched and a reader never meets the new key under two names.
    auto published = sys_->rename_noreplace(*temp, file);
    if (!published && (published.error().code == EINVAL || published.error().code == ENOSYS)) {
        // A file system without that rename: link() refuses an existing name too, and a reader
        // in between reads the key under its second name.
        published = sys_->link(*temp, file);
        (void)sys_->unlink(*temp);
    } else if (!published) {
        (void)sys_->unlink(*temp);
    }
    if (!published) {
        if (published.error().code == EEXIST) {
            return std::unexpected(StoreError::exists(std::string(account_name(account))));
        }
        return std::unexpected(StoreError::io_error(file, IoError::from_sys(published.error())));
    }
    return sync_folder(file);
}

Result<void> FileStore::remove(Account account) const {
    auto const file = path(account);
    if (auto gone = sys_->unlink(file); !gone) {
        if (gone.error().code == ENOENT) {
            return {};
        }
        return std::unexpected(StoreError::io_error(file, IoError::from_sys(gone.error())));
    }
    return sync_folder(file);
}

Result<void> FileStore::replace(Account account, std::span<std::byte const> bytes) const {
    if (auto made = sys_->mkdir_all(folder_, private_folder_mode); !made) {
        return std::unexpected(StoreError::io_error(folder_, IoError::from_sys(made.error())));
    }
    auto const file = path(account);
    auto temp = temp_name(file);
    if (!temp) {
        return std::unexpected(StoreError::io_error(file, temp.error()));
    }
    auto fail = [&](IoError error) -> Result<void> {
        (void)sys_->unlink(*temp);
        return std::unexpected(StoreError::io_error(file, std::move(error)));
    };
    auto owner = NORVO_TRY(new_file_owner(file));
    if (auto written = write_private(*temp, bytes, *sys_, owner); !written) {
        return fail(written.error());
    }
    if (auto renamed = sys_->rename(*temp, file); !renamed) {
        return fail(IoError::from_sys(renamed.error()));
    }
    if (auto synced = sync_folder(file); !synced) {
        return fail(synced.error().io);
    }
    return {};
}

Result<void> FileStore::retire(Account account, StoreKind now_in,
                               std::string_view fingerprint) const {
    auto const line = retired_line(now_in, fingerprint);
    return replace(account, as_bytes(line));
}

Result<std::optional<FileOwner>> FileStore::new_file_owner(
    std::filesystem::path const& final_path) const {
    if (norvo_platform::sys::geteuid() != 0) {
        return std::nullopt;
    }
    // Root making a key in a person's folder (sudo with --config-dir) gives it to that person,
    // whose own runs could not open it otherwise.
    auto st = norvo_platform::sys::stat(folder_.empty() ? Path(".") : folder_);
    if (!st) {
        return std::unexpected(StoreError::io_error(final_path, IoError::from_sys(st.error())));
    }
    if (st->st_uid == 0) {
        return std::nullopt;
    }
    return FileOwner{.uid = st->st_uid, .gid = st->st_gid};
}

void FileStore::drop_leftover_names(Account account, struct stat const& key) const {
    // A writer that died between link() and unlink() left its temporary name on the key.
    auto const prefix = fmt::format(".{}.", key_file_name(account));
    std::error_code ec;
    auto const folder = folder_.empty() ? Path(".") : folder_;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto const name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) {
            continue;
        }
        auto other = norvo_platform::sys::lstat(it->path());
        if (other && S_ISREG(other->st_mode) && other->st_dev == key.st_dev &&
            other->st_ino == key.st_ino) {
            (void)sys_->unlink(it->path());
        }
    }
}

Result<void> FileStore::sync_folder(std::filesystem::path const& final_path) const {
    auto dir = sys_->open_folder(folder_);
    if (!dir) {
        return std::unexpected(StoreError::io_error(final_path, IoError::from_sys(dir.error())));
    }
    if (auto synced = sys_->full_fsync(dir->get()); !synced) {
        return std::unexpected(StoreError::io_error(final_path, IoError::from_sys(synced.error())));
    }
    return {};
}

std::string retired_line(StoreKind now_in, std::string_view fingerprint) {
    return fmt::format("{}v1 {} {}\n", moved_marker, store_kind_name(now_in), fingerprint);
}

std::expected<void, IoError> write_private(std::filesystem::path const& path,
                                           std::span<std::byte const> bytes, Syscalls const& sys,
                                           std::optional<FileOwner> owner) {
    auto fd = sys.create_new(path, private_file_mode);
    if (!fd) {
        return std::unexpected(IoError::from_sys(fd.error()));
    }
    if (owner) {
        if (auto given = sys.fchown(fd->get(), owner->uid, owner->gid); !given) {
            return std::unexpected(IoError::from_sys(given.error()));
        }
    }
    if (auto written = sys.write_all(fd->get(), bytes); !written) {
        return std::unexpected(IoError::from_sys(written.error()));
    }
    if (auto synced = sys.full_fsync(fd->get()); !synced) {
        return std::unexpected(IoError::from_sys(synced.error()));
    }
    return {};
}

std::expected<std::filesystem::path, IoError> temp_name(std::filesystem::path const& path) {
    auto const name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(IoError::other("a key path has no file name"));
    }
    // A random part, so that a leftover of a crashed run whose pid comes again is never met.
    std::array<unsigned char, 8> random{};
    if (auto got = norvo_platform::sys::getentropy(std::as_writable_bytes(std::span(random)));
        !got) {
        return std::unexpected(IoError::from_sys(got.error()));
    }
    std::string hex;
    for (auto b : random) {
        hex += fmt::format("{:02x}", b);
    }
    return path.parent_path() /
           fmt::format(".{}.{}.{}.tmp", name.native(), norvo_platform::sys::getpid(), hex);
}

}  // namespace norvo_keystore::file
