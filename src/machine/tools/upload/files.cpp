#include "machine/tools/upload/files.hpp"

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "machine/toolbox/toolbox.hpp"
#include "observe/log.hpp"

namespace norvo_machine::tools::upload::files {

namespace {

using norvo_tools::ErrorCode;
using sys::upload::IoKind;

std::unexpected<ToolError> refuse(ErrorCode code, std::string message) {
    return std::unexpected(ToolError{code, std::move(message)});
}

std::unexpected<ToolError> stored(IoError const& e) { return std::unexpected(storage(e)); }

std::unexpected<ToolError> stored_errno() { return stored(IoError::from_errno(errno)); }

}  // namespace

Checked<std::string> stage_name() {
    std::array<unsigned char, 16> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        return refuse(ErrorCode::failed, "could not obtain upload staging randomness");
    }
    std::string out(store::stage_prefix);
    for (auto b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

Checked<std::string> target_name(std::filesystem::path const& path) {
    auto name = path.filename().native();
    if (name.empty() || name == "." || name == "..") {
        return refuse(ErrorCode::bad_args, "upload target needs a filename");
    }
    return name;
}

Checked<UploadDir> target_parent(std::filesystem::path const& path, bool mkdirs,
                                 sys::upload::Syscalls const& syscalls) {
    if (!path.has_relative_path()) {
        return refuse(ErrorCode::bad_args, "upload target has no parent");
    }
    auto name = target_name(path);
    if (!name) {
        return std::unexpected(name.error());
    }
    auto dir = UploadDir::open(path.parent_path(), mkdirs, syscalls);
    if (!dir) {
        return stored(dir.error());
    }
    return std::move(*dir);
}

Checked<UploadDir> record_parent(store::Record const& record,
                                 sys::upload::Syscalls const& syscalls) {
    auto dir = target_parent(record.path, false, syscalls);
    if (!dir) {
        return dir;
    }
    auto id = dir->identity();
    if (!id) {
        return stored(id.error());
    }
    if (*id != record.parent) {
        return refuse(ErrorCode::denied, "upload target directory was replaced");
    }
    return dir;
}

Checked<void> authorize(Toolbox const& toolbox, std::filesystem::path const& path,
                        Cancel const& cancel, std::string_view given) {
    if (cancel.cancelled()) {
        return refuse(ErrorCode::cancelled, std::string(cancelled_text));
    }
    if (toolbox.is_paused()) {
        return refuse(ErrorCode::paused, "this machine is paused");
    }
    if (!toolbox.ceiling()->allowed.contains(norvo_wire::Risk::Write)) {
        return refuse(ErrorCode::denied, "this machine's ceiling no longer allows writes");
    }
    // The policy's first check is the staging-name protection.
    if (auto checked = toolbox.check(path); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto entry = toolbox.write_floor(path, given)) {
        return refuse(ErrorCode::denied,
                      fmt::format("{} is on this machine's write floor ({}): no grant or setting "
                                  "lets a tool change it",
                                  path.string(), *entry));
    }
    return {};
}

Checked<void> authorize_record(Toolbox const& toolbox, store::Record const& record,
                               Cancel const& cancel) {
    std::filesystem::path const path(record.path);
    if (auto a = authorize(toolbox, path, cancel); !a) {
        return a;
    }
    auto located = toolbox.locate(record.path, false);
    if (!located) {
        return std::unexpected(located.error());
    }
    if (located->compare(path) != 0) {
        return refuse(ErrorCode::denied, "upload target parent changed since begin");
    }
    // Only read here: the system's own calls.
    auto parent = record_parent(record, sys::upload::real_syscalls());
    if (!parent) {
        return std::unexpected(parent.error());
    }
    return {};
}

Checked<void> check_file_identity(int fd, std::optional<UploadIdentity> const& expected) {
    auto id = UploadIdentity::of_fd(fd);
    if (!id) {
        return stored(id.error());
    }
    if (!expected || *expected != *id) {
        return refuse(ErrorCode::denied, "upload staging file was replaced");
    }
    return {};
}

Checked<void> allocate(store::Store& store, store::Record& record, Cancel const& cancel) {
    if (cancel.cancelled()) {
        return refuse(ErrorCode::cancelled, std::string(cancelled_text));
    }
    auto parent = record_parent(record, store.syscalls());
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (!record.stage) {
        return refuse(ErrorCode::failed, "upload allocation has no staging record");
    }
    std::optional<UploadDir> stage;
    if (record.stage->directory) {
        auto dir = parent->child(record.stage->name);
        if (!dir) {
            return stored(dir.error());
        }
        auto id = dir->identity();
        if (!id) {
            return stored(id.error());
        }
        if (*id != *record.stage->directory) {
            return refuse(ErrorCode::denied, "upload staging directory was replaced");
        }
        stage = std::move(*dir);
    } else {
        auto there = parent->exists(record.stage->name);
        if (!there) {
            return stored(there.error());
        }
        if (*there) {
            // Made before a crash, never recorded: left alone under its hidden name.
            NORVO_WARN("norvo_machine::tools::upload",
                       "unconfirmed empty upload allocation left untouched",
                       {"transfer", record.transfer});
            auto fresh = stage_name();
            if (!fresh) {
                return std::unexpected(fresh.error());
            }
            record.stage = store::Stage{*fresh};
            if (auto saved = store.put(record); !saved) {
                return saved;
            }
        }
        auto dir = parent->create_dir(record.stage->name);
        if (!dir) {
            return stored(dir.error());
        }
        auto id = dir->identity();
        if (!id) {
            return stored(id.error());
        }
        record.stage->directory = *id;
        if (auto saved = store.put(record); !saved) {
            return saved;
        }
        stage = std::move(*dir);
    }
    if (auto p = stage->require_private(); !p) {
        return stored(p.error());
    }
    if (!record.stage->file) {
        auto there = stage->exists(sys::upload::data_name);
        if (!there) {
            return stored(there.error());
        }
        if (*there) {
            auto old = stage->open_private(sys::upload::data_name, false);
            if (!old) {
                return stored(old.error());
            }

            struct stat st {};

            if (::fstat(old->get(), &st) != 0) {
                return stored_errno();
            }
            if (st.st_size != 0) {
                return refuse(ErrorCode::failed, "unconfirmed upload allocation is not empty");
            }
            if (auto r = stage->remove_file(sys::upload::data_name); !r) {
                return stored(r.error());
            }
        }
        auto file = stage->create_file(sys::upload::data_name);
        if (!file) {
            return stored(file.error());
        }
        if (auto f = stage->flush(file->get()); !f) {
            return stored(f.error());
        }
        if (auto f = stage->flush(stage->fd()); !f) {
            return stored(f.error());
        }
        auto id = UploadIdentity::of_fd(file->get());
        if (!id) {
            return stored(id.error());
        }
        record.stage->file = *id;
    }
    record.phase = store::Phase::uploading;
    return store.put(record);
}

Checked<Data> open_data(store::Record const& record, sys::upload::Syscalls const& syscalls) {
    auto parent = record_parent(record, syscalls);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    if (!record.stage) {
        return refuse(ErrorCode::failed, "upload staging state is missing");
    }
    auto stage = parent->child(record.stage->name);
    if (!stage) {
        return stored(stage.error());
    }
    if (auto p = stage->require_private(); !p) {
        return stored(p.error());
    }
    auto id = stage->identity();
    if (!id) {
        return stored(id.error());
    }
    if (!record.stage->directory || *id != *record.stage->directory) {
        return refuse(ErrorCode::denied, "upload staging directory was replaced");
    }
    auto file = stage->open_private(sys::upload::data_name, true);
    if (!file) {
        return stored(file.error());
    }
    if (auto c = check_file_identity(file->get(), record.stage->file); !c) {
        return std::unexpected(c.error());
    }
    return Data{std::move(*parent), std::move(*stage), std::move(*file)};
}

Checked<void> repair_tail(UploadDir const& stage, int fd, std::uint64_t offset) {
    struct stat st {};

    if (::fstat(fd, &st) != 0) {
        return stored_errno();
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < offset) {
        return refuse(ErrorCode::failed, "upload data is shorter than its acknowledged offset");
    }
    if (size > offset) {
        while (stage.syscalls().ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            if (errno != EINTR) {
                return stored_errno();
            }
        }
        if (auto f = stage.flush(fd); !f) {
            return stored(f.error());
        }
    }
    return {};
}

Checked<std::string> file_hash(int fd, std::uint64_t size, Cancel const& cancel) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return stored_errno();
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(65536, 0);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.cancelled()) {
            return refuse(ErrorCode::cancelled, std::string(cancelled_text));
        }
        auto n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            return stored_errno();
        }
        if (n == 0) {
            break;
        }
        auto len = static_cast<std::uint64_t>(n);
        total = total > UINT64_MAX - len ? UINT64_MAX : total + len;
        if (total > size) {
            return refuse(ErrorCode::failed, "upload file grew beyond its declared size");
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    if (total != size) {
        return refuse(ErrorCode::failed, "upload file does not have its declared size");
    }
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    std::string out;
    for (auto b : digest) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

}  // namespace norvo_machine::tools::upload::files
