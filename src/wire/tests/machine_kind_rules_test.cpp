/*
 * Checks how a machine's kind is worked out from a Mac model identifier or from signs found on a
 * Linux system. Mac models are matched by name prefix or by exact identifier. On Linux,
 * read_linux_signs first collects raw facts through a caller-supplied file reader, and
 * from_linux_signs then decides from them in a fixed order: container, virtual machine, chassis
 * type. Because the reader is a parameter, the tests can use an in-memory map instead of real
 * files. When nothing matches, the answer is an empty optional, not a default kind.
 */
#include "wire/machine_kind_rules.hpp"

#include <gtest/gtest.h>
#include <map>
#include <span>
#include <string>
#include <utility>

namespace {

using norvo_wire::machine_kind::from_linux_signs;
using norvo_wire::machine_kind::from_mac_model;
using norvo_wire::machine_kind::LinuxSigns;
using norvo_wire::machine_kind::MachineKind;
using norvo_wire::machine_kind::read_linux_signs;

TEST(MacModels, AreClassifiedByPrefixAndByTheTwoLists) {
    struct Case {
        std::string_view model;
        std::optional<MachineKind> kind;
    };

    // For plain "Mac" identifiers the number says nothing by itself: Mac14,2 is a laptop and
    // Mac14,3 a desktop. Mac14,20 gets no kind although it begins with the listed Mac14,2, so the
    // comparison covers the whole identifier. " Mac15,7\n" is still a laptop, which shows that
    // surrounding whitespace is trimmed before matching, while letter case is kept.
    Case const cases[] = {
        {"MacBookPro18,3", MachineKind::Laptop},
        {"MacBookAir10,1", MachineKind::Laptop},
        {"Macmini9,1", MachineKind::Desktop},
        {"iMac21,1", MachineKind::Desktop},
        {"MacPro7,1", MachineKind::Desktop},
        {"Xserve3,1", MachineKind::Server},
        {"VirtualMac2,1", MachineKind::Vm},
        {"Mac14,2", MachineKind::Laptop},
        {"Mac18,1", MachineKind::Laptop},
        {"Mac14,3", MachineKind::Desktop},
        {"Mac13,1", MachineKind::Desktop},
        {"Mac18,5", MachineKind::Desktop},
        {"Mac14,1", std::nullopt},
        {"Mac14,20", std::nullopt},
        {" Mac15,7\n", MachineKind::Laptop},
        {"mac15,7", std::nullopt},
        {"macbookpro18,3", std::nullopt},
        {"", std::nullopt},
        {"Mac", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(from_mac_model(c.model), c.kind);
    }
}

TEST(MacModels, EveryIdentifierOfTheTwoListsHasItsKind) {
    // The 35 laptops and the 20 desktops named by identifier alone.
    constexpr std::string_view laptops[] = {
        "Mac14,2", "Mac14,15", "Mac15,12", "Mac15,13", "Mac16,12", "Mac16,13", "Mac17,3",
        "Mac17,4", "Mac14,5",  "Mac14,6",  "Mac14,7",  "Mac14,9",  "Mac14,10", "Mac15,3",
        "Mac15,6", "Mac15,7",  "Mac15,8",  "Mac15,9",  "Mac15,10", "Mac15,11", "Mac16,1",
        "Mac16,5", "Mac16,6",  "Mac16,7",  "Mac16,8",  "Mac17,2",  "Mac17,6",  "Mac17,7",
        "Mac17,8", "Mac17,9",  "Mac17,10", "Mac17,11", "Mac17,12", "Mac17,13", "Mac18,1"};
    constexpr std::string_view desktops[] = {
        "Mac13,1",  "Mac13,2",  "Mac14,3",  "Mac14,8",  "Mac14,12", "Mac14,13", "Mac14,14",
        "Mac15,4",  "Mac15,5",  "Mac15,14", "Mac16,2",  "Mac16,3",  "Mac16,9",  "Mac16,10",
        "Mac16,11", "Mac17,14", "Mac17,15", "Mac17,16", "Mac18,2",  "Mac18,5"};
    // Adding or dropping an entry without updating its count stops the build.
    static_assert(std::size(laptops) == 35 && std::size(desktops) == 20);
    // The arrays differ in length and so in type; wrapping both in spans gives the two pairs one
    // common type for the braced list.
    for (auto const& [list, kind] :
         {std::pair{std::span<std::string_view const>(laptops), MachineKind::Laptop},
          std::pair{std::span<std::string_view const>(desktops), MachineKind::Desktop}}) {
        for (auto model : list) {
            SCOPED_TRACE(model);
            EXPECT_EQ(from_mac_model(model), kind);
            // Exact and case-sensitive: a longer or lower-case identifier is on neither list.
            EXPECT_EQ(from_mac_model(std::string(model) + ",0"), std::nullopt);
            std::string lower(model);
            lower[0] = 'm';
            EXPECT_EQ(from_mac_model(lower), std::nullopt);
        }
    }
}

TEST(LinuxSignsRules, ContainersComeBeforeVirtualMachinesAndChassis) {
    // Three signs compete here: the Docker marker, the hypervisor flag and chassis 10, which alone
    // would mean a laptop. The container sign must win, because a container on a virtual machine
    // or laptop sees its host's signs too.
    LinuxSigns docker{.docker_env = true, .cpu_hypervisor_flag = true, .chassis_type = "10"};
    EXPECT_EQ(from_linux_signs(docker), MachineKind::Container);
    EXPECT_EQ(from_linux_signs({.container_env = true}), MachineKind::Container);
    EXPECT_EQ(from_linux_signs({.systemd_container = "systemd-nspawn"}), MachineKind::Container);
    // A kubepods path in the cgroup of process 1 is enough without any marker file.
    EXPECT_EQ(from_linux_signs({.pid1_cgroup = "0::/kubepods/besteffort/pod1/abc\n"}),
              MachineKind::Container);
    // A cgroup that names no container must not stop the search, so the decision falls through to
    // chassis 3, a desktop.
    EXPECT_EQ(from_linux_signs({.pid1_cgroup = "0::/init.scope\n", .chassis_type = "3"}),
              MachineKind::Desktop);
}

TEST(LinuxSignsRules, HypervisorsAreVirtualMachines) {
    EXPECT_EQ(from_linux_signs({.cpu_hypervisor_flag = true, .chassis_type = "3"}),
              MachineKind::Vm);
    EXPECT_EQ(from_linux_signs({.hypervisor_type = "xen"}), MachineKind::Vm);
    // Chassis 1 gives no kind by itself, so this result has to come from the vendor and product
    // strings.
    EXPECT_EQ(from_linux_signs(
                  {.sys_vendor = "QEMU", .product_name = "Standard PC (Q35)", .chassis_type = "1"}),
              MachineKind::Vm);
    EXPECT_EQ(from_linux_signs({.sys_vendor = "innotek GmbH", .product_name = "VirtualBox"}),
              MachineKind::Vm);
    EXPECT_EQ(from_linux_signs(
                  {.sys_vendor = "Microsoft Corporation", .product_name = "Virtual Machine"}),
              MachineKind::Vm);
}

TEST(LinuxSignsRules, TheChassisTypeTellsLaptopsDesktopsAndServers) {
    struct Case {
        std::string chassis;
        std::optional<MachineKind> kind;
    };

    // The chassis text must be a complete number: "10" is a laptop, but "10x" gives no kind
    // instead of being read as 10. Types 1 and 2 are valid numbers that still leave the kind open.
    Case const cases[] = {
        {"9", MachineKind::Laptop},  {"10", MachineKind::Laptop}, {"31", MachineKind::Laptop},
        {"3", MachineKind::Desktop}, {"7", MachineKind::Desktop}, {"35", MachineKind::Desktop},
        {"17", MachineKind::Server}, {"23", MachineKind::Server}, {"28", MachineKind::Server},
        {"1", std::nullopt},         {"2", std::nullopt},         {"", std::nullopt},
        {"x", std::nullopt},         {"10x", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chassis);
        // This vendor does not point to a virtual machine, so the chassis type alone decides each
        // row.
        EXPECT_EQ(from_linux_signs({.sys_vendor = "LENOVO", .chassis_type = c.chassis}), c.kind);
    }
}

TEST(LinuxSignsRules, SignsAreGatheredFromTheirFiles) {
    // The transparent std::less<> lets find take the string_view path without building a
    // std::string.
    std::map<std::string, std::string, std::less<>> files = {
        {"/proc/1/cgroup", "0::/\n"},
        {"/proc/cpuinfo",
         "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n\nprocessor\t: 1\n"},
        {"/sys/class/dmi/id/sys_vendor", "Dell Inc.\n"},
        {"/sys/class/dmi/id/product_name", "XPS 13 9310\n"},
        {"/sys/class/dmi/id/chassis_type", "10\n"},
        {"/run/.containerenv", ""},
    };
    std::vector<std::string> asked;
    // A missing file gives an empty optional and an empty file gives an empty string. The
    // container marker depends on that difference. The map is captured by reference, so edits made
    // to it later are seen by the second read.
    auto read = [&](std::string_view path) -> std::optional<std::string> {
        asked.emplace_back(path);
        auto it = files.find(path);
        if (it == files.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    auto signs = read_linux_signs(read);
    EXPECT_FALSE(signs.docker_env);
    EXPECT_TRUE(signs.container_env);  // an empty marker file counts
    EXPECT_TRUE(signs.cpu_hypervisor_flag);
    // The file holds "Dell Inc.\n"; the line ending has to go before the value is stored.
    EXPECT_EQ(signs.sys_vendor, "Dell Inc.");
    EXPECT_EQ(signs.product_name, "XPS 13 9310");
    EXPECT_EQ(signs.chassis_type, "10");
    // No file in the map supplies this sign, and the field then stays an empty string.
    EXPECT_EQ(signs.hypervisor_type, "");

    files.erase("/run/.containerenv");
    // The flag must be a whole word on the flags line: hypervisorx is a longer word, and the bare
    // hypervisor stands on the model name line. Neither counts.
    files["/proc/cpuinfo"] = "flags\t: fpu hypervisorx\nmodel name\t: hypervisor\n";
    signs = read_linux_signs(read);
    EXPECT_FALSE(signs.cpu_hypervisor_flag);
    // With the container marker erased and the flag unset, the chassis type "10" is finally
    // reached and gives a laptop.
    EXPECT_EQ(from_linux_signs(signs), MachineKind::Laptop);
}

}  // namespace
