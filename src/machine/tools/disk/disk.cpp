/*
 * Turns a disk usage or disk clean call into one job on the blocking pool. The entry points that
 * take a Toolbox gather its live surroundings and pass them to the `_in` functions. Those resolve
 * the target names first, so a bad name is answered without a job being queued. With good names,
 * the targets, surroundings and options move into a closure, which hands them to `measure` or
 * `clean::clean`.
 */
#include "machine/tools/disk/disk.hpp"

#include <cstdlib>

#include "machine/tools/disk/chosen.hpp"
#include "machine/tools/disk/clean.hpp"
#include "machine/tools/disk/usage.hpp"

namespace norvo_machine::tools::disk {

using norvo_tools::disk::DiskClean;
using norvo_tools::disk::DiskCleanOut;
using norvo_tools::disk::DiskUsage;
using norvo_tools::disk::DiskUsageOut;

Surroundings surroundings_of(Toolbox const& toolbox) {
    Surroundings around;
    around.home = toolbox.home();
    // A view need not end in a null byte, so the name is copied into a string for `getenv`. An
    // unset variable gives nullopt, one set to nothing gives an empty string.
    around.lookup = [](std::string_view name) -> std::optional<std::string> {
        char const* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
    // Borrowed: the Toolbox's clock has to outlive the job that carries these surroundings.
    around.steady = &toolbox.clock();
    around.trash = toolbox.trash_folder();
    around.probes = live_probes(toolbox.spill_folder().parent_path());
    around.git_candidates = git_candidates(around.system);
    return around;
}

namespace {

// Lets a plain function return a refusal in the type of a started job. The outer layer of `Ran`
// has a value and the inner one holds the error, which is taken by value so that it lives in the
// coroutine's frame until someone awaits it.
template <class T>
boost::asio::awaitable<Ran<T>> refused(norvo_tools::ToolError error) {
    co_return Ran<T>(std::unexpected(std::move(error)));
}

}  // namespace

// These two are plain functions that hand the body to `tools::blocking`: the surroundings move
// into the body's closure and never live in a coroutine frame of their own.
boost::asio::awaitable<Ran<DiskUsageOut>> disk_usage_in(boost::asio::any_io_executor pool,
                                                        Surroundings around, DiskUsage in) {
    auto targets = chosen(in.targets);
    if (!targets) {
        return refused<DiskUsageOut>(std::move(targets).error());
    }
    return tools::blocking(
        std::move(pool),
        [targets = std::move(*targets), around = std::move(around),
         older = in.older_than_days]() -> std::expected<DiskUsageOut, norvo_tools::ToolError> {
            return measure(targets, around, older);
        });
}

boost::asio::awaitable<Ran<DiskCleanOut>> disk_clean_in(boost::asio::any_io_executor pool,
                                                        Surroundings around, DiskClean in) {
    auto targets = chosen(in.targets);
    if (!targets) {
        return refused<DiskCleanOut>(std::move(targets).error());
    }
    return tools::blocking(std::move(pool),
                           [targets = std::move(*targets), around = std::move(around),
                            options = clean::Options{in.older_than_days, in.dry_run}]() {
                               return clean::clean(targets, around, options);
                           });
}

boost::asio::awaitable<Ran<DiskUsageOut>> disk_usage(Toolbox const& toolbox, DiskUsage in) {
    return disk_usage_in(toolbox.blocking_executor(), surroundings_of(toolbox), std::move(in));
}

boost::asio::awaitable<Ran<DiskCleanOut>> disk_clean(Toolbox const& toolbox, DiskClean in) {
    return disk_clean_in(toolbox.blocking_executor(), surroundings_of(toolbox), std::move(in));
}

}  // namespace norvo_machine::tools::disk
