/*
 * Puts a fault plan in front of the file system calls. Each override first reports its step by
 * name to the plan, which records it and says whether it is the one to fail. A step picked to fail
 * returns an error at once and the base class is not called, so the disk stays as it was.
 * Otherwise the arguments go on to the base class unchanged.
 */
#pragma once

#include <cerrno>

#include "fault_plan.hpp"
#include "keystore/file_syscalls.hpp"

namespace norvo_keystore::testing {

/// The real system calls, except the one the plan fails, which fails with EIO.
class FaultySyscalls final : public file::Syscalls {
public:
    // Keeps the address of the plan, not a copy: the plan must outlive this object, and the caller
    // reads the recorded steps from that same plan.
    explicit FaultySyscalls(FaultPlan& plan) : plan_(&plan) {}

    Result<norvo_platform::UniqueFd> open_read(Path const& path) const override {
        // Asking the plan also counts the step, so it happens exactly once per call. With
        // FaultPlan(1), an open_read followed by an fstat gives a real open and then a failed
        // fstat.
        if (plan_->fail("open_read")) {
            return injected("open");
        }
        // The qualified name picks the base version; a plain call would come back to this override
        // without end.
        return Syscalls::open_read(path);
    }

    Result<norvo_platform::UniqueFd> open_folder(Path const& path) const override {
        if (plan_->fail("open_folder")) {
            return injected("open");
        }
        return Syscalls::open_folder(path);
    }

    Result<norvo_platform::UniqueFd> create_new(Path const& path, mode_t mode) const override {
        if (plan_->fail("create_new")) {
            // The error says "open", as for open_read and open_folder; only the plan's step name
            // tells the three apart.
            return injected("open");
        }
        return Syscalls::create_new(path, mode);
    }

    Result<struct stat> fstat(int fd) const override {
        if (plan_->fail("fstat")) {
            return injected("fstat");
        }
        return Syscalls::fstat(fd);
    }

    Result<std::size_t> read(int fd, std::span<std::byte> buf) const override {
        if (plan_->fail("read")) {
            return injected("read");
        }
        return Syscalls::read(fd, buf);
    }

    Result<void> write_all(int fd, std::span<std::byte const> bytes) const override {
        // One step for the whole buffer, failed before the first byte is written.
        if (plan_->fail("write_all")) {
            return injected("write");
        }
        return Syscalls::write_all(fd, bytes);
    }

    Result<void> full_fsync(int fd) const override {
        if (plan_->fail("full_fsync")) {
            return injected("fsync");
        }
        return Syscalls::full_fsync(fd);
    }

    Result<void> mkdir_all(Path const& path, mode_t mode) const override {
        if (plan_->fail("mkdir_all")) {
            return injected("mkdir");
        }
        return Syscalls::mkdir_all(path, mode);
    }

    Result<void> link(Path const& from, Path const& to) const override {
        if (plan_->fail("link")) {
            return injected("link");
        }
        return Syscalls::link(from, to);
    }

    Result<void> rename_noreplace(Path const& from, Path const& to) const override {
        if (plan_->fail("rename_noreplace")) {
            return injected("renameat2");
        }
        return Syscalls::rename_noreplace(from, to);
    }

    Result<void> fchown(int fd, uid_t owner, gid_t group) const override {
        if (plan_->fail("fchown")) {
            return injected("fchown");
        }
        return Syscalls::fchown(fd, owner, group);
    }

    Result<void> rename(Path const& from, Path const& to) const override {
        if (plan_->fail("rename")) {
            return injected("rename");
        }
        return Syscalls::rename(from, to);
    }

    Result<void> unlink(Path const& path) const override {
        if (plan_->fail("unlink")) {
            return injected("unlink");
        }
        return Syscalls::unlink(path);
    }

private:
    static std::unexpected<norvo_platform::sys::Error> injected(std::string_view call) {
        return std::unexpected(norvo_platform::sys::Error::from_errno(call, EIO));
    }

    // The overrides are const, but fail() changes the plan; a pointer allows that, since its
    // constness does not reach the plan.
    FaultPlan* plan_;
};

}  // namespace norvo_keystore::testing
