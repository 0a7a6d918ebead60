/*
 * Carries file uploads from a tool call's JSON text to a new file at the target. `upload_call`
 * checks the caller and arguments and sends a job to the blocking executor, where an `Uploads`
 * method wraps its work in `run`: take the lock, open the store, maintain it, then act. A transfer
 * goes through begin, chunks and commit, and records are saved in an order that lets a later call
 * see where an earlier one stopped. `reap_uploads` runs the same maintenance on a timer. Copies of
 * `Uploads` share one lock, clock and job count through `inner_`.
 */
#include "machine/tools/upload/operations.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/std_base64.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "machine/toolbox/blocking.hpp"
#include "machine/toolbox/toolbox.hpp"
#include "machine/tools/upload/files.hpp"
#include "observe/log.hpp"
#include "tools/payload.hpp"

namespace norvo_machine::tools::upload {

namespace {

using norvo_tools::ErrorCode;
using store::Phase;
using store::Record;
using store::Store;

constexpr std::string_view target = "norvo_machine::tools::upload";
constexpr std::string_view not_found_text = "upload transfer was not found for this caller";

std::unexpected<ToolError> refuse(ErrorCode code, std::string_view message) {
    return std::unexpected(ToolError{code, std::string(message)});
}

// Each byte gives two digits, so 0x0a becomes "0a" and the result has 64 characters. `chunk`
// compares it as plain text, so the digest it is compared with must be lowercase as well.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> d{};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), d.data());
    std::string out;
    for (auto b : d) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// The same rule as in the store's maintenance, needed here because time passes inside a call after
// maintenance has run.
bool overdue(Record const& r, std::uint64_t now) {
    return now >= r.expires_at || now < r.created_at;
}

// The caller's record, or not_found for none and for another owner's.
Answer<Record> mine(Store const& store, std::string const& transfer, std::string const& owner) {
    auto found = store.find(transfer, owner);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!*found) {
        return refuse(ErrorCode::not_found, not_found_text);
    }
    return std::move(**found);
}

// The size of `out` sets how much is read. One `pread` may return less: for 10 bytes at offset
// 100, a first read of 6 is followed by one for 4 bytes at 106. Reaching the end of the file early
// is an error, not a short result.
Answer<void> pread_all(int fd, std::string& out, std::uint64_t at) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(storage(IoError::from_errno(errno)));
        }
        if (n == 0) {
            return std::unexpected(
                storage(IoError::fixed(sys::upload::IoKind::other, "failed to fill whole buffer")));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Answer<void> pwrite_all(sys::upload::Syscalls const& syscalls, int fd, std::string_view bytes,
                        std::uint64_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = syscalls.pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(storage(IoError::from_errno(errno)));
        }
        // A write of zero bytes makes no progress, and without this exit the loop would not end.
        if (n == 0) {
            return std::unexpected(storage(
                IoError::fixed(sys::upload::IoKind::write_zero, "failed to write whole buffer")));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::uint64_t system_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge time
    // and make every record overdue.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Records are bound to this digest and not to the identity text, so changing the calculation would
// cut callers off from their existing transfers.
std::string owner_id(std::string_view owner) { return sha256_hex(owner); }

Uploads::Uploads(std::filesystem::path const& state, WallSeconds now,
                 sys::upload::Syscalls const& syscalls)
    : inner_(std::make_shared<Inner>()) {
    inner_->folder = state / "uploads";
    inner_->now = std::move(now);
    // Only the address is kept, so the object behind `syscalls` must outlive every copy of this
    // `Uploads`.
    inner_->syscalls = &syscalls;
}

// The lock is handed out through `held` so that it stays locked after this function returns and
// covers the caller's work on the store. On success the optional is always filled, which is why
// `run` dereferences twice.
Answer<std::optional<Store>> Uploads::open_frame(Cancel const& cancel,
                                                 std::unique_lock<std::mutex>& held) const {
    if (auto c = check_cancel(cancel); !c) {
        return std::unexpected(c.error());
    }
    // A second call is told `busy` at once instead of tying up a worker thread until the first one
    // ends.
    held = std::unique_lock<std::mutex>(inner_->lock, std::try_to_lock);
    if (!held.owns_lock()) {
        return refuse(ErrorCode::busy, "upload receiver is handling another operation");
    }
    auto opened = Store::open(inner_->folder, *inner_->syscalls);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // Maintenance comes before the call's own work, so overdue transfers have given back what they
    // reserved before `begin` counts capacity. If it fails, the call fails with it.
    if (auto m = opened->maintain(cancel, inner_->now()); !m) {
        return std::unexpected(m.error());
    }
    return std::optional<Store>(std::move(*opened));
}

// The frame around every operation. The job counts as pending before it tries the lock, and the
// guard's destructor lowers the count on each way out, because the reaper waits for that count to
// reach zero at shutdown.
template <class T>
Answer<T> Uploads::run(Cancel const& cancel,
                       std::function<Answer<T>(Store&, std::uint64_t)> const& body) const {
    ++inner_->pending;

    struct Done {
        std::atomic<int>& n;

        ~Done() { --n; }
    } done{inner_->pending};

    // Declared before `store`, so the store is destroyed first and the lock is released after it.
    std::unique_lock<std::mutex> held;
    auto store = open_frame(cancel, held);
    if (!store) {
        return std::unexpected(store.error());
    }
    // The clock is read again because maintenance may have taken a while.
    return body(**store, inner_->now());
}

Answer<void> Uploads::reap(Cancel const& cancel) const {
    // The body is empty because `run` has already done the maintenance.
    return run<void>(cancel, [](Store&, std::uint64_t) -> Answer<void> { return {}; });
}

// Repeating a begin is allowed: the same id with the same path, size, digest and `mkdirs` returns
// the current progress, and any difference is refused. A new transfer reserves its full declared
// size at once, before a byte arrives.
Answer<FsUploadOut> Uploads::begin(std::string const& owner, FsUploadBegin const& in,
                                   Toolbox const& toolbox, Cancel const& cancel) const {
    return run<FsUploadOut>(cancel, [&](Store& store, std::uint64_t) -> Answer<FsUploadOut> {
        if (auto v = valid_id(in.transfer); !v) {
            return std::unexpected(v.error());
        }
        auto digest = valid_digest(in.sha256);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (in.size > store::max_size) {
            return refuse(ErrorCode::too_large, "upload exceeds the 256 MiB file limit");
        }
        // A NUL inside the path would end it early in a system call, which would then act on a
        // different path from the one checked.
        if (in.path.size() > 4096 || in.path.find('\0') != std::string::npos) {
            return refuse(ErrorCode::bad_args, "upload path is invalid or too long");
        }
        auto dest = toolbox.locate(in.path, in.mkdirs);
        if (!dest) {
            return std::unexpected(dest.error());
        }
        if (auto a = files::authorize(toolbox, *dest, cancel, in.path); !a) {
            return std::unexpected(a.error());
        }
        if (!norvo_base::utf8::is_valid(dest->native())) {
            return refuse(ErrorCode::bad_args, "upload target is not a UTF-8 path");
        }
        // The lookup comes before the capacity and existence checks; otherwise a repeated begin
        // could be refused because of its own reservation or its own published file.
        auto found = store.find(in.transfer, owner);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (*found) {
            auto record = std::move(**found);
            if (record.path != dest->native() || record.size != in.size ||
                record.sha256 != *digest || record.mkdirs != in.mkdirs) {
                return refuse(ErrorCode::bad_args,
                              "transfer id already binds a different path, size, digest or "
                              "mkdirs intent");
            }
            if (auto a = files::authorize_record(toolbox, record, cancel); !a) {
                return std::unexpected(a.error());
            }
            // An earlier call may have stopped between saving the record and finishing the staging
            // area, so the retry completes it.
            if (record.phase == Phase::allocating) {
                if (auto a = files::allocate(store, record, cancel); !a) {
                    return std::unexpected(a.error());
                }
            }
            return record.output();
        }
        std::size_t active = 0;
        std::uint64_t reserved = 0;
        for (auto const& [id, r] : store.records()) {
            if (r.active()) {
                ++active;
                // The sum stops at the maximum instead of wrapping, so oversized records cannot
                // make the reservation look small.
                reserved = reserved > UINT64_MAX - r.size ? UINT64_MAX : reserved + r.size;
            }
        }
        // The order matters: `reserved` is known to be within the limit before it is subtracted.
        // With 300 MiB reserved out of 512, 212 MiB remain, so a 256 MiB file is refused.
        if (active >= store::max_active || reserved > store::max_active_size ||
            in.size > store::max_active_size - reserved) {
            return refuse(ErrorCode::busy,
                          "upload capacity is reserved: at most 4 active and 512 MiB of declared "
                          "files");
        }
        // This limit covers finished receipts as well as active transfers, and leaves room for the
        // one record added below.
        if (store.records().size() > store::max_records - 1) {
            return refuse(ErrorCode::busy, "upload receipts await cleanup");
        }
        // This may create folders, so it runs only after the capacity checks have passed.
        auto parent = files::target_parent(*dest, in.mkdirs, store.syscalls());
        if (!parent) {
            return std::unexpected(parent.error());
        }
        if (auto u = parent->unchanged(); !u) {
            return std::unexpected(storage(u.error()));
        }
        auto name = files::target_name(*dest);
        if (!name) {
            return std::unexpected(name.error());
        }
        auto there = parent->exists(*name);
        if (!there) {
            return std::unexpected(storage(there.error()));
        }
        // An early answer that spares the caller a pointless transfer. The file may still appear
        // later, so `publish_new` decides again at commit.
        if (*there) {
            return refuse(ErrorCode::denied, "upload destination exists; uploads are create-only");
        }
        // The last check before the transfer is recorded. After `put`, a call that stops leaves an
        // `allocating` record that the next begin, chunk, status or commit can resume.
        if (auto c = check_cancel(cancel); !c) {
            return std::unexpected(c.error());
        }
        auto now = inner_->now();
        auto id = parent->identity();
        if (!id) {
            return std::unexpected(storage(id.error()));
        }
        auto stage = files::stage_name();
        if (!stage) {
            return std::unexpected(stage.error());
        }
        Record record;
        record.transfer = in.transfer;
        record.owner = owner;
        record.path = dest->native();
        record.parent = *id;
        record.size = in.size;
        record.sha256 = *digest;
        record.mkdirs = in.mkdirs;
        record.created_at = now;
        record.expires_at = store::expiry_of(now);
        // Only the folder's name is known yet. It is saved before the folder is created, so
        // whatever an interrupted allocation leaves on disk can be traced to this record;
        // `allocate` then adds the identities.
        record.stage = store::Stage{*stage};
        if (auto p = store.put(record); !p) {
            return std::unexpected(p.error());
        }
        if (auto a = files::allocate(store, record, cancel); !a) {
            return std::unexpected(a.error());
        }
        NORVO_INFO(target, "file upload begun", {"transfer", record.transfer},
                   {"bytes", record.size}, {"expires_at", record.expires_at});
        return record.output();
    });
}

// Accepts either the next bytes in order or an exact repeat of bytes already acknowledged. Bytes
// are written, flushed and only then counted in the saved offset, so a reply with a higher offset
// means that the data is on disk.
Answer<FsUploadOut> Uploads::chunk(std::string const& owner, FsUploadChunk const& in,
                                   Toolbox const& toolbox, Cancel const& cancel) const {
    return run<FsUploadOut>(cancel, [&](Store& store, std::uint64_t) -> Answer<FsUploadOut> {
        auto record = mine(store, in.transfer, owner);
        if (!record) {
            return std::unexpected(record.error());
        }
        if (auto a = files::authorize_record(toolbox, *record, cancel); !a) {
            return std::unexpected(a.error());
        }
        auto bytes = norvo_base::std_unb64(in.data);
        if (!bytes) {
            return refuse(ErrorCode::bad_args, "upload chunk is not standard padded base64");
        }
        if (bytes->empty() || bytes->size() > store::chunk_max_bytes) {
            return refuse(ErrorCode::bad_args, "upload chunk must contain 1 byte through 1 MiB");
        }
        if (sha256_hex(*bytes) != in.sha256) {
            return refuse(ErrorCode::bad_args, "upload chunk SHA-256 does not match its bytes");
        }
        if (record->phase == Phase::allocating) {
            if (auto a = files::allocate(store, *record, cancel); !a) {
                return std::unexpected(a.error());
            }
        }
        // A prepared or finished transfer takes no more bytes; the caller gets its state instead
        // of an error and can see how it ended.
        if (record->phase != Phase::uploading) {
            return record->output();
        }
        auto o = in.offset;
        auto n = static_cast<std::uint64_t>(bytes->size());
        auto a = record->offset;
        // With size 100, acknowledged offset 40 and a 20-byte chunk, offset 40 appends and offset
        // 20 is a full repeat. Offset 30 straddles the boundary and 50 would leave a gap, so both
        // are refused with 40 as the expected offset. The first test keeps `o + n` from
        // overflowing.
        if (o > UINT64_MAX - n || o + n > record->size || o > a || (o < a && a < o + n)) {
            return std::unexpected(offset_error(a));
        }
        auto data = files::open_data(*record, store.syscalls());
        if (!data) {
            return std::unexpected(data.error());
        }
        // Bytes beyond the acknowledged offset come from a write whose offset was not saved. They
        // are cut first, so the file and the record agree again.
        if (auto r = files::repair_tail(data->stage, data->file.get(), a); !r) {
            return std::unexpected(r.error());
        }
        // The reply to an earlier chunk may have been lost. Equal bytes get the current offset
        // again without a write, and different bytes are refused.
        if (o < a) {
            std::string held(bytes->size(), '\0');
            if (auto r = pread_all(data->file.get(), held, o); !r) {
                return std::unexpected(r.error());
            }
            if (held != *bytes) {
                return refuse(ErrorCode::bad_args,
                              "retry conflicts with acknowledged upload bytes");
            }
            return record->output();
        }
        if (auto c = check_cancel(cancel); !c) {
            return std::unexpected(c.error());
        }
        // An empty result means carry on; a filled one is the final answer of this call, either
        // the expired transfer or the error met while expiring it.
        auto expire_now = [&]() -> std::optional<Answer<FsUploadOut>> {
            auto now = inner_->now();
            if (!overdue(*record, now)) {
                return std::nullopt;
            }
            if (auto e = store.expire(*record, cancel, now); !e) {
                return std::unexpected(e.error());
            }
            return record->output();
        };
        if (auto e = expire_now()) {
            return *e;
        }
        if (auto w = pwrite_all(store.syscalls(), data->file.get(), *bytes, o); !w) {
            return std::unexpected(w.error());
        }
        // The flush must come before the offset is saved, or a crash could leave a record that
        // counts bytes the disk does not hold.
        if (auto f = data->stage.flush(data->file.get()); !f) {
            return std::unexpected(storage(f.error()));
        }
        // Stopping here leaves the new bytes unacknowledged. The next call cuts them off, and the
        // caller sends the chunk again at the old offset.
        if (auto c = check_cancel(cancel); !c) {
            return std::unexpected(c.error());
        }
        // Writing and flushing take time, so the deadline is tested again before the chunk is
        // acknowledged.
        if (auto e = expire_now()) {
            return *e;
        }
        record->offset = o + n;
        if (auto p = store.put(*record); !p) {
            return std::unexpected(p.error());
        }
        return record->output();
    });
}

// More than a read: it finishes an interrupted allocation, settles a pending publication and trims
// unacknowledged bytes, so the state it reports is one the caller can continue from.
Answer<FsUploadOut> Uploads::status(std::string const& owner, FsUploadStatus const& in,
                                    Toolbox const& toolbox, Cancel const& cancel) const {
    return run<FsUploadOut>(cancel, [&](Store& store, std::uint64_t now) -> Answer<FsUploadOut> {
        if (auto v = valid_id(in.transfer); !v) {
            return std::unexpected(v.error());
        }
        auto record = mine(store, in.transfer, owner);
        if (!record) {
            return std::unexpected(record.error());
        }
        if (auto a = files::authorize_record(toolbox, *record, cancel); !a) {
            return std::unexpected(a.error());
        }
        if (record->phase == Phase::allocating) {
            if (auto a = files::allocate(store, *record, cancel); !a) {
                return std::unexpected(a.error());
            }
        }
        if (record->phase == Phase::prepared) {
            // The yes or no is not needed, because `record` already holds the resulting phase:
            // `committed`, or still `prepared` when the target is not this transfer's file, in
            // which case commit can be called again.
            if (auto r = store.reconcile(*record, cancel, now); !r) {
                return std::unexpected(r.error());
            }
        }
        if (record->phase == Phase::uploading) {
            auto data = files::open_data(*record, store.syscalls());
            if (!data) {
                return std::unexpected(data.error());
            }
            if (auto r = files::repair_tail(data->stage, data->file.get(), record->offset); !r) {
                return std::unexpected(r.error());
            }
        }
        return record->output();
    });
}

// Checks the whole file, saves `prepared`, checks permission and identities again, publishes, then
// saves `committed`. A call that stops after `prepared` is settled later by `reconcile`, which
// looks for the staged file at the target. Repeating a commit on a finished transfer just returns
// its state.
Answer<FsUploadOut> Uploads::commit(std::string const& owner, FsUploadCommit const& in,
                                    Toolbox const& toolbox, Cancel const& cancel,
                                    bool paired) const {
    return run<FsUploadOut>(cancel, [&](Store& store, std::uint64_t now) -> Answer<FsUploadOut> {
        if (auto v = valid_id(in.transfer); !v) {
            return std::unexpected(v.error());
        }
        auto found = mine(store, in.transfer, owner);
        if (!found) {
            return std::unexpected(found.error());
        }
        auto& record = *found;
        if (auto a = files::authorize_record(toolbox, record, cancel); !a) {
            return std::unexpected(a.error());
        }
        // A prepared record that turns out to be unpublished goes on below and repeats the full
        // verification.
        if (record.phase == Phase::prepared) {
            auto settled = store.reconcile(record, cancel, now);
            if (!settled) {
                return std::unexpected(settled.error());
            }
            if (*settled) {
                return record.output();
            }
        }
        if (store::terminal(record.phase)) {
            return record.output();
        }
        if (record.phase == Phase::allocating) {
            if (auto a = files::allocate(store, record, cancel); !a) {
                return std::unexpected(a.error());
            }
        }
        // Having 60 of 100 bytes is answered with 60, where the caller should go on. For an empty
        // file both values are 0, so no chunk is needed to get past this test.
        if (record.offset != record.size) {
            return std::unexpected(offset_error(record.offset));
        }
        auto data = files::open_data(record, store.syscalls());
        if (!data) {
            return std::unexpected(data.error());
        }
        // The hash demands exactly `size` bytes, so leftovers from an unacknowledged write have to
        // go first.
        if (auto r = files::repair_tail(data->stage, data->file.get(), record.offset); !r) {
            return std::unexpected(r.error());
        }
        // The chunk digests cover single pieces in transit; this one covers the assembled file as
        // it now lies on disk.
        auto digest = files::file_hash(data->file.get(), record.size, cancel);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        if (*digest != record.sha256) {
            return refuse(ErrorCode::failed,
                          "whole-file SHA-256 differs; this call did not publish; abort this "
                          "transfer");
        }
        if (auto f = data->stage.flush(data->file.get()); !f) {
            return std::unexpected(storage(f.error()));
        }
        // Saved before the publication, so that if the process stops right after it, the record
        // tells later calls to look at the target.
        record.phase = Phase::prepared;
        if (auto p = store.put(record); !p) {
            return std::unexpected(p.error());
        }
        // Hashing a large file takes time in which the rules or the target's folder may have
        // changed, so permission is asked again just before publishing.
        if (auto a = files::authorize_record(toolbox, record, cancel); !a) {
            return std::unexpected(a.error());
        }
        if (!toolbox.ceiling()->limit(paired).contains(norvo_wire::Risk::Write)) {
            return refuse(ErrorCode::denied,
                          "this caller's current ceiling no longer allows write");
        }
        // `now` was read before the hashing, so a deadline that passed since then shows up only
        // with a fresh reading.
        auto later = inner_->now();
        if (overdue(record, later)) {
            if (auto e = store.expire(record, cancel, later); !e) {
                return std::unexpected(e.error());
            }
            return record.output();
        }
        // Publishing works through names, so the parent, the staging folder and the open file are
        // compared with their recorded identities as late as possible.
        if (auto u = data->parent.unchanged(); !u) {
            return std::unexpected(storage(u.error()));
        }
        if (auto u = data->stage.unchanged(); !u) {
            return std::unexpected(storage(u.error()));
        }
        if (auto c = files::check_file_identity(data->file.get(), record.stage->file); !c) {
            return std::unexpected(c.error());
        }
        {
            // The descriptor in `data` stays on the same file even if the name is moved to
            // another. Opening by name again shows that the name still leads to the recorded file;
            // the block closes this second descriptor before publishing.
            auto again = data->stage.open_private(sys::upload::data_name, false);
            if (!again) {
                return std::unexpected(storage(again.error()));
            }
            if (auto c = files::check_file_identity(again->get(), record.stage->file); !c) {
                return std::unexpected(c.error());
            }
        }
        auto name = files::target_name(record.path);
        if (!name) {
            return std::unexpected(name.error());
        }
        if (auto pub = data->parent.publish_new(*name, data->stage); !pub) {
            // The file in the way may be this transfer's own, published by an earlier attempt.
            // `reconcile` tells the two cases apart by identity.
            if (pub.error().kind == sys::upload::IoKind::already_exists) {
                auto settled = store.reconcile(record, cancel, later);
                if (!settled) {
                    return std::unexpected(settled.error());
                }
                if (*settled) {
                    return record.output();
                }
                return refuse(ErrorCode::denied,
                              "upload destination exists; no existing file was overwritten");
            }
            // Other errors can arrive after the file is already in place, so the result is called
            // uncertain. The record stays `prepared`, and a status call can settle it.
            return std::unexpected(
                uncertain(record.transfer, "publication did not confirm durability (" +
                                               pub.error().message() +
                                               "); inspect fs_upload_status before retrying"));
        }
        record.phase = Phase::committed;
        record.finished_at = later;
        // The publication stands even if this save fails. The store then still says `prepared`,
        // and a later `reconcile` finishes the receipt.
        if (auto p = store.put(record); !p) {
            return std::unexpected(uncertain(
                record.transfer, "destination was published but its receipt could not be saved (" +
                                     p.error().message + "); query upload status"));
        }
        store.cleanup_terminal(record);
        NORVO_INFO(target, "file upload committed", {"transfer", record.transfer},
                   {"bytes", record.size});
        return record.output();
    });
}

// A prepared transfer is reconciled first, so an upload whose file is already in place is reported
// as committed and not as aborted. Abort does not remove a published file.
Answer<FsUploadOut> Uploads::abort(std::string const& owner, FsUploadAbort const& in,
                                   Toolbox const& toolbox, Cancel const& cancel) const {
    return run<FsUploadOut>(cancel, [&](Store& store, std::uint64_t now) -> Answer<FsUploadOut> {
        if (auto v = valid_id(in.transfer); !v) {
            return std::unexpected(v.error());
        }
        auto found = mine(store, in.transfer, owner);
        if (!found) {
            return std::unexpected(found.error());
        }
        auto& record = *found;
        if (auto a = files::authorize_record(toolbox, record, cancel); !a) {
            return std::unexpected(a.error());
        }
        if (record.phase == Phase::prepared) {
            if (auto r = store.reconcile(record, cancel, now); !r) {
                return std::unexpected(r.error());
            }
        }
        if (store::terminal(record.phase)) {
            // Calling abort again on a finished transfer is also a way to retry a cleanup that was
            // put off.
            store.cleanup_terminal(record);
            return record.output();
        }
        record.phase = Phase::aborted;
        record.finished_at = now;
        // The phase is saved before the staging files are removed, so no later chunk is accepted
        // for a transfer whose data is gone.
        if (auto p = store.put(record); !p) {
            return std::unexpected(p.error());
        }
        NORVO_INFO(target, "file upload aborted", {"transfer", record.transfer},
                   {"bytes", record.offset});
        store.cleanup_terminal(record);
        return record.output();
    });
}

namespace {

// Connects the toolbox's upload interface to `upload_call`. `reap_installed` recognises this exact
// type to reach the `Uploads` value inside.
class Receiver final : public norvo_machine::tools::Uploads {
public:
    explicit Receiver(upload::Uploads uploads) : uploads_(std::move(uploads)) {}

    boost::asio::awaitable<std::expected<boost::json::value, ToolError>> call(
        Toolbox const& toolbox, std::string_view tool, std::string_view args,
        std::optional<std::string> const& owner, Cancel cancel, bool paired) const override {
        // The texts are copied because the coroutine runs on after this function returns, when the
        // views may no longer be valid.
        return upload_call::upload_call(toolbox, &uploads_, std::string(tool), std::string(args),
                                        owner, cancel, paired);
    }

    upload::Uploads const& uploads() const { return uploads_; }

private:
    upload::Uploads uploads_;
};

}  // namespace

std::shared_ptr<norvo_machine::tools::Uploads> receiver(std::filesystem::path const& machine_folder,
                                                        WallSeconds now) {
    return std::make_shared<Receiver>(upload::Uploads(machine_folder, std::move(now)));
}

// False when the toolbox has no machine folder, in which case no receiver is built, or when
// `set_uploads` does not accept it.
bool install(Toolbox const& toolbox, WallSeconds now) {
    auto const& folder = toolbox.machine_folder();
    return folder && toolbox.set_uploads(receiver(*folder, std::move(now)));
}

boost::asio::awaitable<void> reap_installed(Toolbox toolbox, norvo_link::CancelToken stop,
                                            std::chrono::milliseconds every) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The cast gives null when nothing is installed and also for another implementation. There is
    // nothing to reap then, but the coroutine still lasts until the stop, so callers see the same
    // lifetime either way.
    auto const* installed = dynamic_cast<Receiver const*>(toolbox.uploads());
    if (installed == nullptr) {
        co_await stop.wait();
        co_return;
    }
    // The stop cancels the reaper, whose final wait still runs before this completes.
    auto uploads = installed->uploads();
    co_await (reap_uploads(toolbox, std::move(uploads), every) || stop.wait());
}

// Runs one maintenance pass at once and then one after each interval until it is cancelled, then
// gives running jobs a short time to end. The arguments are taken by value because the coroutine
// keeps using them across its suspensions.
boost::asio::awaitable<void> reap_uploads(Toolbox toolbox, Uploads uploads,
                                          std::chrono::milliseconds every) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Once cancelled, the wait for running jobs below must still run.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    boost::asio::steady_timer tick(executor);
    // Each pass carries this token into its worker thread; it is cancelled once the loop is left.
    Cancel pass_cancel;
    for (;;) {
        std::function<Answer<bool>()> job = [toolbox, uploads, pass_cancel]() -> Answer<bool> {
            // The commands' spill files age out on the same rounds: a day after their call.
            (void)toolbox.prune_spills();
            auto r = uploads.reap(pass_cancel);
            if (!r) {
                return std::unexpected(r.error());
            }
            return true;
        };
        // The tuple form returns a failure as a value instead of throwing, so the loop is left
        // normally and the final wait below still runs.
        auto [ec_pass, ran] = co_await boost::asio::co_spawn(
            executor, tools::blocking(toolbox.blocking_executor(), std::move(job)),
            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec_pass || !ran) {
            break;
        }
        if (!*ran) {
            auto code = ran->error().code;
            // Neither code is a fault: `busy` means that another call holds the lock, and each
            // call does this maintenance itself.
            if (code != ErrorCode::cancelled && code != ErrorCode::busy) {
                NORVO_WARN(target, "upload cleanup failed",
                           {"code", std::string(norvo_tools::log_name(code))});
            }
        }
        // A cancellation that came while the pass ran reached that pass, not the tick below.
        auto const state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            break;
        }
        // The interval starts when the pass has ended, so passes do not overlap however long one
        // takes.
        tick.expires_after(every);
        auto [ec] = co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            break;
        }
    }
    pass_cancel.cancel();
    // Cancelled: running jobs get at most 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    boost::asio::steady_timer wait(executor);
    // The count covers tool calls as well as the reaper's own job, since they share `inner_`. It
    // is polled every 20 ms, about 250 times at most; jobs still running after that keep their own
    // copy of `Uploads` and finish without this coroutine.
    while (uploads.pending() > 0 && std::chrono::steady_clock::now() < deadline) {
        wait.expires_after(std::chrono::milliseconds(20));
        co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (auto left = uploads.pending(); left > 0) {
        NORVO_WARN(target, "upload workers still finishing after cleanup deadline",
                   {"pending", static_cast<std::int64_t>(left)});
    }
}

// The body of `run` is defined in this source file, so the result types in use are instantiated
// here. Using another one from a different source file needs a further line.
template Answer<void> Uploads::run<void>(
    Cancel const&, std::function<Answer<void>(Store&, std::uint64_t)> const&) const;
template Answer<FsUploadOut> Uploads::run<FsUploadOut>(
    Cancel const&, std::function<Answer<FsUploadOut>(Store&, std::uint64_t)> const&) const;

}  // namespace norvo_machine::tools::upload

namespace norvo_machine::upload_call {

namespace {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using tools::upload::Answer;
using Value = std::expected<boost::json::value, ToolError>;

// Text that is not JSON and JSON of the wrong shape both give an empty result, and callers answer
// both with the same `bad_args` message.
template <class In>
std::optional<In> read_args(std::string_view args) {
    auto v = norvo_json::parse(args);
    if (!v) {
        return std::nullopt;
    }
    auto r = norvo_tools::Payload<In>::read(*v);
    if (!r) {
        return std::nullopt;
    }
    return std::move(*r);
}

}  // namespace

// Refuses calls with no receiver or no usable identity, reads the arguments for the named tool,
// then runs the matching method on the blocking executor, since those methods do disk work and
// hashing. An unknown tool name is refused before any job is started.
boost::asio::awaitable<Value> upload_call(Toolbox toolbox, tools::upload::Uploads const* uploads,
                                          std::string tool, std::string args,
                                          std::optional<std::string> owner, tools::Cancel cancel,
                                          bool paired) {
    using namespace norvo_tools::file_upload;
    if (uploads == nullptr) {
        co_return std::unexpected(
            ToolError{ErrorCode::unknown_tool, "this machine has no durable upload receiver"});
    }
    if (!owner || owner->empty()) {
        co_return std::unexpected(
            ToolError{ErrorCode::denied, "file upload needs a verified caller identity"});
    }
    if (owner->size() > 4096) {
        co_return std::unexpected(
            ToolError{ErrorCode::denied, "upload needs an authenticated caller identity"});
    }
    auto const id = tools::upload::owner_id(*owner);
    auto bad = [] {
        return std::unexpected(ToolError{ErrorCode::bad_args, "invalid file upload arguments"});
    };
    std::function<Answer<FsUploadOut>()> job;
    // The job owns this copy, so the shared state stays alive on the worker thread even if the
    // receiver is released meanwhile.
    auto u = *uploads;
    if (tool == "fs_upload_begin") {
        auto in = read_args<FsUploadBegin>(args);
        if (!in) {
            co_return bad();
        }
        job = [u, id, in = std::move(*in), toolbox, cancel] {
            return u.begin(id, in, toolbox, cancel);
        };
    } else if (tool == "fs_upload_chunk") {
        auto in = read_args<FsUploadChunk>(args);
        if (!in) {
            co_return bad();
        }
        // `chunk` does not check the id's form and compares the digest as it stands, so both are
        // validated here and the digest is replaced by the form `valid_digest` returns.
        if (auto v = tools::upload::valid_id(in->transfer); !v) {
            co_return std::unexpected(v.error());
        }
        auto digest = tools::upload::valid_digest(in->sha256);
        if (!digest) {
            co_return std::unexpected(digest.error());
        }
        in->sha256 = *digest;
        // 1 MiB is 1048576 bytes, which padded base64 turns into 349526 groups of 4, or 1398104
        // characters. One more is too long, and this is refused before anything is decoded.
        if (in->data.size() >= 1398105) {
            co_return std::unexpected(
                ToolError{ErrorCode::too_large, "upload chunk exceeds 1 MiB decoded"});
        }
        job = [u, id, in = std::move(*in), toolbox, cancel] {
            return u.chunk(id, in, toolbox, cancel);
        };
    } else if (tool == "fs_upload_status") {
        auto in = read_args<FsUploadStatus>(args);
        if (!in) {
            co_return bad();
        }
        job = [u, id, in = std::move(*in), toolbox, cancel] {
            return u.status(id, in, toolbox, cancel);
        };
    } else if (tool == "fs_upload_commit") {
        auto in = read_args<FsUploadCommit>(args);
        if (!in) {
            co_return bad();
        }
        // Commit alone needs `paired`, for its last look at the caller's write ceiling before
        // publishing.
        job = [u, id, in = std::move(*in), toolbox, cancel, paired] {
            return u.commit(id, in, toolbox, cancel, paired);
        };
    } else if (tool == "fs_upload_abort") {
        auto in = read_args<FsUploadAbort>(args);
        if (!in) {
            co_return bad();
        }
        job = [u, id, in = std::move(*in), toolbox, cancel] {
            return u.abort(id, in, toolbox, cancel);
        };
    } else {
        co_return std::unexpected(
            ToolError{ErrorCode::unknown_tool, "unknown file upload operation"});
    }
    auto ran = co_await tools::blocking(toolbox.blocking_executor(), std::move(job));
    // There are two layers: the outer one is empty when the job gave no result, the inner one
    // holds the operation's own answer. Without a result the work may still have been done, so the
    // message sends the caller to status first.
    if (!ran) {
        co_return std::unexpected(ToolError{
            ErrorCode::cancelled, "upload call cancelled; inspect status before retrying"});
    }
    if (!*ran) {
        co_return std::unexpected(ran->error());
    }
    // By now the operation has taken effect, so a failure here concerns only the encoding of the
    // reply and undoes nothing.
    try {
        co_return norvo_tools::Payload<FsUploadOut>::write(**ran);
    } catch (std::exception const&) {
        co_return std::unexpected(
            ToolError{ErrorCode::failed, "file upload result could not be encoded"});
    }
}

}  // namespace norvo_machine::upload_call
