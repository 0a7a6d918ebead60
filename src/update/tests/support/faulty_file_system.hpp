/*
 * Puts a fault plan between the update code and the real file system, so a test can break or end a
 * run at a chosen point. The overrides hand a step name and a lambda with the base-class call to
 * step(), or to read_step() for opens and reads. The class keeps no file state of its own: the
 * plan, shared with the test, decides what happens at each step.
 */
#pragma once

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/testing/fault_plan.hpp"
#include "update/file_system.hpp"

namespace norvo_update::testing {

/// The real calls, except that the plan may fail one (with EIO) or end the process after one.
/// Looking at a file (stat, lstat) is not a step: it changes nothing; with `changes_only`,
/// opening and reading are not steps either (a failed read cannot lose anything).
class FaultyFileSystem final : public FileSystem {
public:
    // With changes_only, opens and reads never reach the plan, so a step number found in one mode
    // does not fit the other.
    enum class Steps : std::uint8_t { all, changes_only };

    explicit FaultyFileSystem(norvo_base::testing::FaultPlan& plan, Steps steps = Steps::all)
        : plan_(&plan), reads_(steps == Steps::all) {}

    // The FileSystem:: in front matters: an unqualified call would come back to this override and
    // recurse.
    Result<Fd> open_read(Path const& path, int flags) const override {
        return read_step("open_read", [&] { return FileSystem::open_read(path, flags); });
    }

    Result<Fd> open_folder(Path const& path) const override {
        return read_step("open_folder", [&] { return FileSystem::open_folder(path); });
    }

    Result<Fd> create_new(Path const& path, mode_t mode) const override {
        return step("create_new", [&] { return FileSystem::create_new(path, mode); });
    }

    Result<std::size_t> read(int fd, std::span<std::byte> buf) const override {
        return read_step("read", [&] { return FileSystem::read(fd, buf); });
    }

    Result<void> write_all(int fd, std::span<std::byte const> bytes) const override {
        return step("write_all", [&] { return FileSystem::write_all(fd, bytes); });
    }

    Result<void> full_fsync(int fd) const override {
        return step("full_fsync", [&] { return FileSystem::full_fsync(fd); });
    }

    Result<void> fchmod(int fd, mode_t mode) const override {
        return step("fchmod", [&] { return FileSystem::fchmod(fd, mode); });
    }

    Result<void> mkdir_all(Path const& path, mode_t mode) const override {
        return step("mkdir_all", [&] { return FileSystem::mkdir_all(path, mode); });
    }

    Result<void> link(Path const& from, Path const& to) const override {
        return step("link", [&] { return FileSystem::link(from, to); });
    }

    Result<void> rename(Path const& from, Path const& to) const override {
        return step("rename", [&] { return FileSystem::rename(from, to); });
    }

    Result<void> rename_no_replace(Path const& from, Path const& to) const override {
        return step("rename_no_replace", [&] { return FileSystem::rename_no_replace(from, to); });
    }

    Result<void> unlink(Path const& path) const override {
        return step("unlink", [&] { return FileSystem::unlink(path); });
    }

private:
    template <class F>
    auto read_step(char const* name, F&& real) const -> decltype(real()) {
        return reads_ ? step(name, std::forward<F>(real)) : real();
    }

    template <class F>
    auto step(char const* name, F&& real) const -> decltype(real()) {
        // The plan is asked before the real call, so a failed step leaves the disk as it was.
        if (plan_->fail(name)) {
            return std::unexpected(norvo_platform::sys::Error::from_errno(name, EIO));
        }
        // done() comes after the real call, so a process ended there leaves this step's effect on
        // disk. It also runs when the real call returned an error.
        auto r = real();
        plan_->done();
        return r;
    }

    // Not owned: the plan must outlive this object.
    norvo_base::testing::FaultPlan* plan_;
    bool reads_;
};

}  // namespace norvo_update::testing
