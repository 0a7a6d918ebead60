#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/sandbox/command.hpp"
#include "exec/sandbox/macos_profile.hpp"

namespace norvo_exec::sandbox {

namespace fs = std::filesystem;

int landlock_abi() {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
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
    std::error_code ec;
    fs::path self = host.program.empty() ? fs::read_symlink("/proc/self/exe", ec) : host.program;
    if (ec) {
        return std::unexpected(
            SandboxError{SandboxErrorKind::Unavailable, "the norvo executable cannot be found"});
    }
    auto spec = SpawnSpec::make(self.native());
    spec.args = {helper_name, to_json(canonical), "--", program};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

}  // namespace norvo_exec::sandbox
