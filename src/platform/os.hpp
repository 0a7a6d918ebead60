#pragma once

namespace norvo_platform {

/// The operating-system family. Code elsewhere branches on it (launch agents on macOS, systemd
/// user units on Linux), and the folder names depend on it.
enum class Os {
    macos,
    linux_,  // GNU C++ predefines the macro `linux`, so the plain word cannot be used here.
};

/// The family this program was built for.
#if defined(__APPLE__)
inline constexpr Os built_os = Os::macos;
#else
inline constexpr Os built_os = Os::linux_;
#endif

}  // namespace norvo_platform
