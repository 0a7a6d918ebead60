#pragma once

#include <cerrno>

#include "base/testing/fault_plan.hpp"
#include "update/file_system.hpp"

namespace norvo_updater::testing {

/// The real calls, except that the plan may fail one of those that change something on disk
/// (with EIO): a failed read cannot lose anything, so reads are not counted as steps.
class ChangingFaults final : public norvo_update::FileSystem {
public:
    explicit ChangingFaults(norvo_base::testing::FaultPlan& plan) : plan_(&plan) {}

    Result<Fd> create_new(Path const& path, mode_t mode) const override {
        return step("create_new", [&] { return FileSystem::create_new(path, mode); });
    }

    Result<Fd> open_truncate(Path const& path, mode_t mode) const override {
        return step("open_truncate", [&] { return FileSystem::open_truncate(path, mode); });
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
    auto step(char const* name, F&& real) const -> decltype(real()) {
        if (plan_->fail(name)) {
            return std::unexpected(norvo_platform::sys::Error::from_errno(name, EIO));
        }
        return real();
    }

    norvo_base::testing::FaultPlan* plan_;
};

}  // namespace norvo_updater::testing
