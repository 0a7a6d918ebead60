#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wire/machine_kind.hpp"

/// The rules that tell a computer's kind from what the system says about it. They are pure:
/// the process that detects its kind reads the system once and hands the texts in.
namespace norvo_wire::machine_kind {

/// The kind of a Mac from its hardware model identifier (`hw.model`), trimmed of white space
/// at both ends: VirtualMac* is a vm, MacBook* a laptop, Xserve* a server, iMac*, Macmini* and
/// MacPro* desktops, and the MacN,M identifiers of the two built-in lists laptops or desktops.
/// Comparisons are exact and case-sensitive; anything else is none.
std::optional<MachineKind> from_mac_model(std::string_view model);

/// What a Linux system shows of its kind. Files that could not be read are left empty.
struct LinuxSigns {
    bool docker_env = false;           // /.dockerenv exists
    bool container_env = false;        // /run/.containerenv exists
    std::string systemd_container{};   // /run/systemd/container: "docker", "lxc", ...
    std::string pid1_cgroup{};         // /proc/1/cgroup
    bool cpu_hypervisor_flag = false;  // the "hypervisor" flag in /proc/cpuinfo
    std::string hypervisor_type{};     // /sys/hypervisor/type ("xen")
    std::string sys_vendor{};          // /sys/class/dmi/id/sys_vendor
    std::string product_name{};        // /sys/class/dmi/id/product_name
    std::string board_vendor{};        // /sys/class/dmi/id/board_vendor
    std::string chassis_type{};        // /sys/class/dmi/id/chassis_type: an SMBIOS chassis number
};

/// The kind of a Linux computer: a container when a container runtime's marker is there; a
/// vm when the processor or the firmware names a hypervisor; otherwise the SMBIOS chassis type
/// (portable types are laptops, desktop and tower types desktops, rack and blade types
/// servers); none when nothing tells.
std::optional<MachineKind> from_linux_signs(LinuxSigns const& signs);

/// Reads a whole file; none when it is missing or unreadable.
using FileReader = std::function<std::optional<std::string>(std::string_view path)>;

/// Gathers the signs from the files named in LinuxSigns through `read`.
LinuxSigns read_linux_signs(FileReader const& read);

}  // namespace norvo_wire::machine_kind
