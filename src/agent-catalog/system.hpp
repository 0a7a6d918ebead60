#pragma once

#include <cstdint>

namespace norvo_agent_catalog {

/// The operating systems the catalogue describes, in the order of a `PerSystem` triple.
enum class System : std::uint8_t { mac_os = 0, linux_os = 1, windows = 2 };

/// The system this program was built for: the one whose values apply at run time.
#if defined(__APPLE__)
inline constexpr System built_system = System::mac_os;
#elif defined(_WIN32)
inline constexpr System built_system = System::windows;
#else
inline constexpr System built_system = System::linux_os;
#endif

/// One value for each system, in the order macOS, Linux, Windows.
template <class T>
struct PerSystem {
    T mac_os{};
    T linux_os{};
    T windows{};

    constexpr T const& pick(System system) const {
        switch (system) {
            case System::mac_os:
                return mac_os;
            case System::linux_os:
                return linux_os;
            case System::windows:
                break;
        }
        return windows;
    }

    constexpr T const& here() const { return pick(built_system); }
};

}  // namespace norvo_agent_catalog
