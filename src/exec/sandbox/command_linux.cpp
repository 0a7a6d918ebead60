/*
 * Builds the command line that starts the norvo executable as its own sandbox helper, and works
 * out what this kernel's Landlock leaves open. `command` only checks and describes: it refuses
 * relative paths first, then a kernel without Landlock, then paths the macOS profile cannot hold.
 * The confinement is applied later, in the started process, from the JSON passed here.
 */
#include <atomic>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/sandbox/command.hpp"
#include "exec/sandbox/macos_profile.hpp"
#include "observe/log.hpp"

namespace norvo_exec::sandbox {

namespace fs = std::filesystem;

int landlock_abi() {
    // With no attributes, size 0 and the version flag, the call creates no ruleset and returns the
    // ABI number.
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
}

// The limits add up: ABI 4 gives all four entries, ABI 5 three, ABI 6 to 8 only the last.
std::vector<std::string> unconfined(int abi) {
    std::vector<std::string> out;
    if (abi < 5) {
        out.emplace_back("device ioctls (Landlock ABI 5)");
    }
    if (abi < 6) {
        out.emplace_back("signals to processes outside the sandbox (Landlock ABI 6)");
        out.emplace_back(
            "abstract Unix sockets when the network is open (Landlock ABI 6; a closed or "
            "local-only network has a namespace of its own)");
    }
    if (abi < 9) {
        out.emplace_back(
            "Unix sockets by path outside /tmp, /var/tmp, /run/user, /run/screen, /run/dbus and "
            "the denied folders, such as a container engine's in /run (Landlock ABI 9)");
    }
    return out;
}

std::expected<SpawnSpec, SandboxError> command(Profile const& profile, std::string const& program,
                                               std::vector<std::string> const& args,
                                               Host const& host) {
    if (auto r = check_absolute(profile); !r) {
        return std::unexpected(r.error());
    }
    auto canonical = profile.canonical();
    int abi = host.landlock_abi ? host.landlock_abi() : landlock_abi();
    if (abi < 1) {
        return std::unexpected(SandboxError{SandboxErrorKind::Unavailable,
                                            "Landlock is not available on this kernel"});
    }
    // The same paths as the macOS profile could hold, so a profile is refused alike everywhere.
    if (auto text = macos::render(canonical); !text) {
        return std::unexpected(text.error());
    }
    // Tested last in the condition, so a call with nothing to report does not use up the one
    // warning; the exchange lets a single thread log it.
    static std::atomic<bool> told{false};
    if (auto open = unconfined(abi); !open.empty() && !told.exchange(true)) {
        std::string list;
        for (auto const& item : open) {
            list += (list.empty() ? "" : "; ") + item;
        }
        NORVO_WARN("norvo_exec::sandbox", "this kernel's Landlock leaves some things unconfined",
                   {"abi", abi}, {"unconfined", list});
    }
    std::error_code ec;
    // `ec` can only be set by reading the link, so a given `program` passes the check below.
    fs::path self = host.program.empty() ? fs::read_symlink("/proc/self/exe", ec) : host.program;
    if (ec) {
        return std::unexpected(
            SandboxError{SandboxErrorKind::Unavailable, "the norvo executable cannot be found"});
    }
    auto spec = SpawnSpec::make(self.native());
    // The order is what `run_helper` expects: name, profile, "--" at index 2, program at 3.
    spec.args = {helper_name, to_json(canonical), "--", program};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // No controlling terminal: a sandboxed command must not type into the one the service has.
    spec.new_session = true;
    return spec;
}

}  // namespace norvo_exec::sandbox
