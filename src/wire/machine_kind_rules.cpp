#include "wire/machine_kind_rules.hpp"

#include <algorithm>
#include <charconv>

namespace norvo_wire::machine_kind {

namespace {

constexpr std::string_view mac_laptops[] = {
    "Mac14,2", "Mac14,15", "Mac15,12", "Mac15,13", "Mac16,12", "Mac16,13", "Mac17,3",
    "Mac17,4", "Mac14,5",  "Mac14,6",  "Mac14,7",  "Mac14,9",  "Mac14,10", "Mac15,3",
    "Mac15,6", "Mac15,7",  "Mac15,8",  "Mac15,9",  "Mac15,10", "Mac15,11", "Mac16,1",
    "Mac16,5", "Mac16,6",  "Mac16,7",  "Mac16,8",  "Mac17,2",  "Mac17,6",  "Mac17,7",
    "Mac17,8", "Mac17,9",  "Mac17,10", "Mac17,11", "Mac17,12", "Mac17,13", "Mac18,1",
};

constexpr std::string_view mac_desktops[] = {
    "Mac13,1",  "Mac13,2",  "Mac14,3",  "Mac14,8",  "Mac14,12", "Mac14,13", "Mac14,14",
    "Mac15,4",  "Mac15,5",  "Mac15,14", "Mac16,2",  "Mac16,3",  "Mac16,9",  "Mac16,10",
    "Mac16,11", "Mac17,14", "Mac17,15", "Mac17,16", "Mac18,2",  "Mac18,5",
};

// Words in the firmware's vendor or product name that only hypervisors use.
constexpr std::string_view hypervisor_names[] = {
    "QEMU",
    "KVM",
    "VMware",
    "VirtualBox",
    "innotek",
    "Xen",
    "Parallels",
    "Bochs",
    "BHYVE",
    "Virtual Machine",
    "OpenStack",
    "Amazon EC2",
    "Google Compute Engine",
};

// What container runtimes leave in the control-group path of the first process.
constexpr std::string_view container_cgroups[] = {"docker", "kubepods", "containerd",
                                                  "libpod", "podman",   "lxc"};

// SMBIOS system enclosure types.
constexpr int laptop_chassis[] = {8, 9, 10, 11, 14, 30, 31, 32};
constexpr int desktop_chassis[] = {3, 4, 5, 6, 7, 13, 15, 16, 24, 35, 36};
constexpr int server_chassis[] = {17, 23, 25, 28, 29};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

template <class List, class T>
bool holds(List const& list, T const& value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool mentions_any(std::string_view text, std::span<std::string_view const> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::optional<int> chassis_number(std::string_view text) {
    text = trim(text);
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return n;
}

// Whether a "flags" line of /proc/cpuinfo lists the word "hypervisor".
bool cpuinfo_names_hypervisor(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        auto end = cpuinfo.find('\n');
        auto line = cpuinfo.substr(0, end);
        cpuinfo = end == std::string_view::npos ? std::string_view{} : cpuinfo.substr(end + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "flags") {
            continue;
        }
        auto flags = line.substr(colon + 1);
        while (!flags.empty()) {
            flags = trim(flags);
            auto space = std::find_if(flags.begin(), flags.end(), is_space);
            auto flag = flags.substr(0, static_cast<std::size_t>(space - flags.begin()));
            if (flag == "hypervisor") {
                return true;
            }
            flags.remove_prefix(flag.size());
        }
    }
    return false;
}

}  // namespace

std::optional<MachineKind> from_mac_model(std::string_view model) {
    auto m = trim(model);
    if (m.starts_with("VirtualMac")) {
        return MachineKind::Vm;
    }
    if (m.starts_with("MacBook")) {
        return MachineKind::Laptop;
    }
    if (m.starts_with("Xserve")) {
        return MachineKind::Server;
    }
    if (m.starts_with("iMac") || m.starts_with("Macmini") || m.starts_with("MacPro")) {
        return MachineKind::Desktop;
    }
    if (holds(mac_laptops, m)) {
        return MachineKind::Laptop;
    }
    if (holds(mac_desktops, m)) {
        return MachineKind::Desktop;
    }
    return std::nullopt;
}

std::optional<MachineKind> from_linux_signs(LinuxSigns const& signs) {
    // A container runs on some host that may itself be a vm; the innermost answer is ours.
    if (signs.docker_env || signs.container_env || !trim(signs.systemd_container).empty() ||
        mentions_any(signs.pid1_cgroup, container_cgroups)) {
        return MachineKind::Container;
    }
    if (signs.cpu_hypervisor_flag || !trim(signs.hypervisor_type).empty() ||
        mentions_any(signs.sys_vendor, hypervisor_names) ||
        mentions_any(signs.product_name, hypervisor_names) ||
        mentions_any(signs.board_vendor, hypervisor_names)) {
        return MachineKind::Vm;
    }
    auto chassis = chassis_number(signs.chassis_type);
    if (!chassis) {
        return std::nullopt;
    }
    if (holds(laptop_chassis, *chassis)) {
        return MachineKind::Laptop;
    }
    if (holds(desktop_chassis, *chassis)) {
        return MachineKind::Desktop;
    }
    if (holds(server_chassis, *chassis)) {
        return MachineKind::Server;
    }
    return std::nullopt;
}

LinuxSigns read_linux_signs(FileReader const& read) {
    auto text = [&](std::string_view path) {
        auto t = read(path);
        return t ? std::string(trim(*t)) : std::string{};
    };
    LinuxSigns s;
    s.docker_env = read("/.dockerenv").has_value();
    s.container_env = read("/run/.containerenv").has_value();
    s.systemd_container = text("/run/systemd/container");
    s.pid1_cgroup = read("/proc/1/cgroup").value_or("");
    s.cpu_hypervisor_flag = cpuinfo_names_hypervisor(read("/proc/cpuinfo").value_or(""));
    s.hypervisor_type = text("/sys/hypervisor/type");
    s.sys_vendor = text("/sys/class/dmi/id/sys_vendor");
    s.product_name = text("/sys/class/dmi/id/product_name");
    s.board_vendor = text("/sys/class/dmi/id/board_vendor");
    s.chassis_type = text("/sys/class/dmi/id/chassis_type");
    return s;
}

}  // namespace norvo_wire::machine_kind
