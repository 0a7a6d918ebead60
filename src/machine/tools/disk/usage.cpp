/*
 * Turns the chosen targets into a usage report by adding up, for each target, the item paths that
 * exist and the worktrees found. One walk and one snapshot of the surroundings serve the whole
 * call, so file budgets and hard link counts carry over from target to target. Totals flow
 * upwards, from rows to their target and from there to the report.
 */
#include "machine/tools/disk/usage.hpp"

#include <algorithm>

#include "machine/toolbox/path.hpp"
#include "observe/log.hpp"

namespace norvo_machine::tools::disk {

namespace fs = std::filesystem;
using norvo_tools::disk::DiskClass;
using norvo_tools::disk::DiskItem;
using norvo_tools::disk::DiskTarget;
using norvo_tools::disk::DiskUsageOut;

namespace {

constexpr std::string_view target = "norvo_machine::tools::disk";

// A negative duration becomes 0 instead of wrapping to a huge unsigned number; fractions are cut,
// so 1.9 ms gives 1.
std::uint64_t saturating_ms(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The caller's age can only raise the source's own: with a count of 30, a request for 7 days still
// gives 30, and one for 60 gives 60.
std::uint32_t worktree_days(norvo_agent_catalog::WorktreeSpec const& spec,
                            std::optional<std::uint32_t> older_than_days) {
    return older_than_days ? std::max(spec.count, *older_than_days) : spec.count;
}

DiskUsageOut measure(std::span<Chosen const> targets, Surroundings const& around,
                     std::optional<std::uint32_t> older_than_days) {
    Clock const& steady = around.clock();
    Walk walk(steady, around.wall_now(), around.budget);
    // Counted from the start of the walk and shared by all targets, so time spent tallying items
    // also uses up the time for worktrees.
    auto const deadline = walk.started() + around.worktree_time;
    // Taken once before the loop, so every target is judged against the same open files and
    // working folders. The contexts below point into it, so it must outlive each `find`.
    Seen const seen = Seen::now(targets, around.probes, around.git_candidates);
    DiskUsageOut out;
    for (auto const& chosen : targets) {
        DiskTarget row;
        row.target = chosen.name();
        row.label = std::string(chosen.label);
        for (auto const& item : chosen.items) {
            for (auto const& path : item.resolve(around.system, around.home, around.lookup)) {
                auto const sums = walk.tally(path, item, older_than_days);
                // No value means the path does not exist. An existing path gets its row even when
                // the tally is all zeros, as for an empty folder.
                if (!sums) {
                    continue;
                }
                DiskItem d;
                d.path = tools::path_text(path);
                d.disk_class = item.disk_class;
                d.files = sums->files;
                d.bytes = sums->bytes;
                d.cleanable_files = sums->cleanable_files;
                d.cleanable_bytes = sums->cleanable_bytes;
                row.items.push_back(std::move(d));
            }
        }
        if (chosen.worktrees) {
            worktrees::Context cx;
            cx.git = seen.git;
            cx.open_files = &seen.open_files;
            cx.working_folders = &seen.working_folders;
            cx.now = around.wall_now();
            cx.deadline = deadline;
            cx.steady = &steady;
            cx.git_limit = around.git_limit;
            auto const found =
                worktrees::find(*chosen.worktrees, around.system, around.home, around.lookup,
                                worktree_days(*chosen.worktrees, older_than_days), cx);
            for (auto const& w : found) {
                DiskItem d;
                d.path = tools::path_text(w.path);
                d.disk_class = DiskClass::regenerable;
                d.bytes = w.bytes;
                d.files = w.files;
                // A worktree goes as a whole or not at all: without a reason to keep it, its full
                // size is cleanable; otherwise the cleanable fields stay untouched.
                if (!w.keep) {
                    d.cleanable_bytes = w.bytes;
                    d.cleanable_files = w.files;
                } else {
                    NORVO_DEBUG(target, "worktree kept", {"path", d.path}, {"keep", *w.keep});
                }
                row.items.push_back(std::move(d));
            }
        }
        if (row.items.empty()) {
            continue;
        }
        // Summed only once both items and worktrees are in, and before the row is moved into the
        // report.
        for (auto const& d : row.items) {
            row.bytes += d.bytes;
            row.cleanable_bytes += d.cleanable_bytes;
        }
        out.bytes += row.bytes;
        out.cleanable_bytes += row.cleanable_bytes;
        out.targets.push_back(std::move(row));
    }
    out.truncated = walk.truncated();
    NORVO_INFO(target, "disk measured", {"targets", static_cast<std::uint64_t>(out.targets.size())},
               {"files", walk.files()}, {"bytes", out.bytes}, {"cleanable", out.cleanable_bytes},
               {"truncated", out.truncated}, {"ms", saturating_ms(steady.now() - walk.started())});
    return out;
}

}  // namespace norvo_machine::tools::disk
