/*
 * Settles transfers that have stopped moving: it decides whether a `prepared` publication took
 * place, expires overdue records, removes staging areas and drops surplus receipts. `maintain`
 * walks the records, a prepared one goes through `reconcile` before it may expire, and finished
 * ones pass to `cleanup_terminal`. A final phase is saved before the staging area is touched, so a
 * cleanup that was cut short can start again from the record. Cleanup errors are only logged,
 * while a failure to save a final phase goes back to the caller.
 */
#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include "machine/tools/upload/files.hpp"
#include "machine/tools/upload/store.hpp"
#include "observe/log.hpp"
#include "tools/error_code.hpp"

namespace norvo_machine::tools::upload::store {

namespace {

using norvo_tools::ErrorCode;
using sys::upload::IoKind;

constexpr std::string_view target = "norvo_machine::tools::upload";

std::string code_name(ToolError const& e) { return std::string(norvo_tools::log_name(e.code)); }

// A clock that reads earlier than the creation time counts as overdue too. With `created_at` 1000
// and `expires_at` 1600, the times 1600 and 999 are overdue and 1599 is not.
bool overdue(Record const& r, std::uint64_t now) {
    return now >= r.expires_at || now < r.created_at;
}

// The staging area removed, or the first reason it cannot be now.
std::expected<void, ToolError> remove_stage(Record const& record,
                                            sys::upload::Syscalls const& syscalls) {
    // Both `stage` and `stage.directory` must be set; `cleanup_terminal` tests them before it
    // calls.
    auto const& stage = *record.stage;
    auto parent = files::record_parent(record, syscalls);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    auto dir = parent->child(stage.name);
    if (!dir) {
        // A folder that is already gone counts as removed, so a cleanup that stopped before the
        // record was updated succeeds on the next try.
        if (dir.error().kind == IoKind::not_found) {
            return {};
        }
        return std::unexpected(storage(dir.error()));
    }
    auto id = dir->identity();
    if (!id) {
        return std::unexpected(storage(id.error()));
    }
    // A folder with the right name but another identity is not the one recorded, so nothing inside
    // it is deleted.
    if (*id != *stage.directory) {
        return std::unexpected(
            ToolError{ErrorCode::denied, "cleanup refused a replaced upload staging directory"});
    }
    if (auto p = dir->require_private(); !p) {
        return std::unexpected(storage(p.error()));
    }
    auto data = dir->open_private(sys::upload::data_name, false);
    if (data) {
        // A recorded identity must match. Without one, allocation stopped before the identity was
        // saved, and only an empty file may be deleted.
        if (stage.file) {
            if (auto c = files::check_file_identity(data->get(), stage.file); !c) {
                return c;
            }
        } else {
            struct stat st {};

            if (::fstat(data->get(), &st) != 0) {
                return std::unexpected(storage(IoError::from_errno(errno)));
            }
            if (st.st_size != 0) {
                return std::unexpected(ToolError{
                    ErrorCode::failed, "cleanup found data in an unconfirmed allocation"});
            }
        }
        if (auto r = dir->remove_file(sys::upload::data_name); !r) {
            return std::unexpected(storage(r.error()));
        }
        if (auto f = dir->flush(dir->fd()); !f) {
            return std::unexpected(storage(f.error()));
        }
    } else if (data.error().kind != IoKind::not_found) {
        return std::unexpected(storage(data.error()));
    }
    // Overwriting the result releases the data file's descriptor before the folder goes.
    data = std::unexpected(IoError{});
    // `remove_dir` works by name, so both folders are compared once more just before it.
    if (auto u = parent->unchanged(); !u) {
        return std::unexpected(storage(u.error()));
    }
    if (auto u = dir->unchanged(); !u) {
        return std::unexpected(storage(u.error()));
    }
    if (auto r = parent->remove_dir(stage.name); !r) {
        return std::unexpected(storage(r.error()));
    }
    if (auto f = parent->flush(parent->fd()); !f) {
        return std::unexpected(storage(f.error()));
    }
    return {};
}

}  // namespace

// True means the target is this transfer's file and the record is now committed, false that it is
// not published, and an error that this cannot be settled now. The proof is the identity of the
// staged file, then its digest. Phases other than `prepared` are answered without touching the
// disk.
std::expected<bool, ToolError> Store::reconcile(Record& record, Cancel const& cancel,
                                                std::uint64_t now) {
    if (record.phase != Phase::prepared) {
        return record.phase == Phase::committed;
    }
    auto parent = files::record_parent(record, dir_.syscalls());
    if (!parent) {
        return std::unexpected(parent.error());
    }
    auto name = files::target_name(record.path);
    if (!name) {
        return std::unexpected(name.error());
    }
    auto regular = parent->regular_file(*name);
    if (!regular) {
        return std::unexpected(storage(regular.error()));
    }
    if (!*regular) {
        return false;
    }
    auto file = parent->open_file(*name, false);
    if (!file) {
        // The name can change between the check and the open, so these two kinds mean unpublished
        // and not a storage failure.
        auto kind = file.error().kind;
        if (kind == IoKind::not_found || kind == IoKind::invalid_input) {
            return false;
        }
        return std::unexpected(storage(file.error()));
    }
    auto id = UploadIdentity::of_fd(file->get());
    if (!id) {
        return std::unexpected(storage(id.error()));
    }
    if (!record.stage || !record.stage->file || *record.stage->file != *id) {
        return false;
    }
    auto digest = files::file_hash(file->get(), record.size, cancel);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // The right file with other bytes is neither published as declared nor absent, so the record
    // stays `prepared` and the caller is told that the outcome is uncertain.
    if (*digest != record.sha256) {
        return std::unexpected(
            uncertain(record.transfer,
                      "destination has the transfer inode but its bytes changed; publication needs "
                      "inspection"));
    }
    if (auto u = parent->unchanged(); !u) {
        return std::unexpected(storage(u.error()));
    }
    // The folder entry must be durable before the record says `committed`.
    if (auto f = parent->flush(parent->fd()); !f) {
        return std::unexpected(
            uncertain(record.transfer, "destination exists but durability is unconfirmed (" +
                                           f.error().message() + "); query upload status again"));
    }
    record.phase = Phase::committed;
    record.finished_at = now;
    if (auto saved = put(record); !saved) {
        return std::unexpected(uncertain(record.transfer,
                                         "destination was published but its receipt could not be "
                                         "saved (" +
                                             saved.error().message + "); query upload status"));
    }
    cleanup_terminal(record);
    NORVO_INFO(target, "file upload commit reconciled", {"transfer", record.transfer},
               {"bytes", record.size});
    return true;
}

// Success does not imply `expired`: a prepared transfer may turn out to be committed, and a
// finished one is left alone. Callers have to read `record.phase` afterwards.
std::expected<void, ToolError> Store::expire(Record& record, Cancel const& cancel,
                                             std::uint64_t now) {
    if (terminal(record.phase)) {
        return {};
    }
    if (record.phase == Phase::prepared) {
        auto settled = reconcile(record, cancel, now);
        if (!settled) {
            return std::unexpected(settled.error());
        }
        if (*settled) {
            return {};
        }
    }
    record.phase = Phase::expired;
    record.finished_at = now;
    if (auto saved = put(record); !saved) {
        return saved;
    }
    cleanup_terminal(record);
    NORVO_INFO(target, "file upload expired", {"transfer", record.transfer},
               {"bytes", record.offset});
    return {};
}

// The stage is cleared from the record only once its folder is gone, so a failed removal leaves it
// set for a later round. Without a stage the call does nothing, which makes repeating it harmless.
void Store::cleanup_terminal(Record& record) {
    if (!terminal(record.phase) || !record.stage) {
        return;
    }
    // A default `expected` holds success, so a stage with no recorded folder identity is cleared
    // without any disk work.
    std::expected<void, ToolError> removed;
    if (record.stage->directory) {
        removed = remove_stage(record, dir_.syscalls());
    }
    if (removed) {
        record.stage.reset();
        if (auto saved = put(record); !saved) {
            NORVO_WARN(target, "file upload cleanup receipt could not be updated",
                       {"transfer", record.transfer}, {"code", code_name(saved.error())});
        }
    } else {
        NORVO_WARN(target, "file upload cleanup deferred; its storage reservation remains",
                   {"transfer", record.transfer}, {"code", code_name(removed.error())});
    }
    if (auto pruned = prune(record.transfer); !pruned) {
        NORVO_WARN(target, "file upload receipt pruning deferred", {"transfer", record.transfer},
                   {"code", code_name(pruned.error())});
    }
}

// Finished records all count towards the limit, but those that still have a stage, or match
// `keep`, are not dropped. With a limit of 10, 13 finished and 2 candidates, both candidates go;
// with 5 candidates, the oldest 3 go.
std::expected<void, ToolError> Store::prune(std::optional<std::string> const& keep) {
    std::size_t finished = 0;
    std::vector<Record const*> candidates;
    for (auto const& [id, r] : records_) {
        if (!terminal(r.phase)) {
            continue;
        }
        ++finished;
        if (!r.stage && (!keep || *keep != id)) {
            candidates.push_back(&r);
        }
    }
    if (finished <= max_receipts) {
        return {};
    }
    auto when = [](Record const* r) { return r->finished_at.value_or(r->expires_at); };
    std::sort(candidates.begin(), candidates.end(), [&](Record const* a, Record const* b) {
        // Equal times fall back to the transfer id, which keeps the order the same from run to
        // run.
        return when(a) != when(b) ? when(a) < when(b) : a->transfer < b->transfer;
    });
    auto drop = std::min(candidates.size(), finished - max_receipts);
    // The candidates point into `records_`, so the ids are copied before anything is erased.
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < drop; ++i) {
        ids.push_back(candidates[i]->transfer);
    }
    for (auto const& id : ids) {
        records_.erase(id);
    }
    return save();
}

std::expected<void, ToolError> Store::maintain(Cancel const& cancel, std::uint64_t now) {
    // Cleanup can erase records through `prune`, so the walk uses a copy of the ids and looks each
    // one up again.
    std::vector<std::string> ids;
    for (auto const& [id, r] : records_) {
        ids.push_back(id);
    }
    for (auto const& id : ids) {
        if (auto c = check_cancel(cancel); !c) {
            return c;
        }
        auto it = records_.find(id);
        if (it == records_.end()) {
            continue;
        }
        auto record = it->second;
        if (record.phase == Phase::prepared) {
            auto settled = reconcile(record, cancel, now);
            if (!settled) {
                if (settled.error().code == ErrorCode::cancelled) {
                    return std::unexpected(settled.error());
                }
                NORVO_WARN(target, "file upload publication awaits inspection", {"transfer", id},
                           {"code", code_name(settled.error())});
                // One unsettled publication does not hold up the others; it is neither expired nor
                // cleaned in this round.
                continue;
            }
        }
        if (terminal(record.phase)) {
            cleanup_terminal(record);
        } else if (overdue(record, now)) {
            if (auto e = expire(record, cancel, now); !e) {
                return e;
            }
            // `expire` has normally cleaned up already; this second call acts only if the stage is
            // still set.
            if (terminal(record.phase)) {
                cleanup_terminal(record);
            }
        }
    }
    return prune(std::nullopt);
}

}  // namespace norvo_machine::tools::upload::store
