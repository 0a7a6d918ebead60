#pragma once

#include <string_view>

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

/// The processor architecture this program was built for. Not uname(2)'s machine, which names
/// the processor the program happens to run on (an emulated x86_64 build on arm64 says
/// "aarch64").
#if defined(__x86_64__)
inline constexpr std::string_view built_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view built_arch = "aarch64";
#else
inline constexpr std::string_view built_arch = "unknown";
#endif

}  // namespace norvo_platform
