#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "exec/sandbox/profile.hpp"
#include "exec/spawn_options.hpp"

namespace norvo_exec::sandbox {

/// Where the sandbox's launcher lives and what the kernel offers; tests point it elsewhere.
struct Host {
    std::filesystem::path launcher = "/usr/bin/sandbox-exec";  // macOS
    std::filesystem::path program{};      // Linux: the norvo executable; empty: this one
    std::function<int()> landlock_abi{};  // Linux: empty asks the kernel
};

/// A `SpawnSpec` that runs `program` with `args` inside the sandbox. On macOS that is
/// sandbox-exec with the rendered profile; on Linux the norvo executable's hidden
/// `__norvo_sandbox` helper with the canonical profile as JSON, "--", then the command, in a
/// session of its own; what this kernel cannot confine is logged once as a warning. Fails with
/// `BadProfile` for a relative or unrepresentable path, or with `Unavailable` when the system
/// cannot sandbox. The caller sets streams, folder and extra variables.
std::expected<SpawnSpec, SandboxError> command(Profile const& profile, std::string const& program,
                                               std::vector<std::string> const& args,
                                               Host const& host = {});

/// The name the helper is called by.
inline constexpr char const* helper_name = "__norvo_sandbox";

/// The Landlock ABI version this kernel offers, 0 when it offers none.
int landlock_abi();

/// What the helper cannot confine under Landlock ABI `abi`, one short text each: device ioctls
/// below ABI 5, signals and abstract Unix sockets below ABI 6, Unix sockets by path outside the
/// folders it hides below ABI 9. Empty from ABI 9 on.
std::vector<std::string> unconfined(int abi);

/// The helper: `argv` is "__norvo_sandbox", the profile as JSON, "--", the program and its
/// arguments (the norvo executable is started as `norvo __norvo_sandbox <profile> -- <program>
/// [arguments...]` and its entry drops its own path before calling this). Leaves any controlling
/// terminal, applies the profile to this process and execs the program in place; where names are
/// made in a folder, the program runs on a private copy of it in a child, and this process stays
/// outside to copy back only the replaced file and the missing `write` paths, then ends as the
/// child ended. Socket variables (DBUS_SESSION_BUS_ADDRESS, SSH_AUTH_SOCK, DISPLAY, ...) are
/// left out of the program's environment. Returns only on failure, with 125, after printing
/// "norvo: sandbox: {}"; nothing runs unconfined then.
int run_helper(int argc, char** argv);

}  // namespace norvo_exec::sandbox
