/*
 * Plain data passed in and out of the two disk tools. Each request struct names its reply through
 * Output; a reply holds one entry per target, and for disk_usage each target holds its items.
 * Inner structs come before the outer ones that store them by value.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"

/// Records of the agents' disk tools, disk_usage and disk_clean.
namespace norvo_tools::disk {

/// What removing an item costs.
enum class DiskClass { cache, regenerable, feature, user_data, secret };

struct DiskItem {
    std::string path;
    DiskClass disk_class = DiskClass::cache;  // JSON key `class`
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t cleanable_bytes = 0;
    std::uint64_t cleanable_files = 0;
};

struct DiskTarget {
    std::string target;
    std::string label;
    std::uint64_t bytes = 0;
    std::uint64_t cleanable_bytes = 0;
    std::vector<DiskItem> items{};
};

struct DiskUsageOut {
    std::vector<DiskTarget> targets{};
    std::uint64_t bytes = 0;
    std::uint64_t cleanable_bytes = 0;
    bool truncated = false;
};

struct DiskUsage {
    // Only declared here; the one definition is in disk.cpp.
    static ToolFacts const tool;
    using Output = DiskUsageOut;

    // No value means every known target, which differs from a list that is present but empty.
    std::optional<std::vector<std::string>> targets{};
    std::optional<std::uint32_t> older_than_days{};
};

struct DiskCleaned {
    std::string target;
    std::uint64_t freed_bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t skipped = 0;
    std::optional<std::string> left{};  // left out when none
};

struct DiskCleanOut {
    std::vector<DiskCleaned> targets{};
    std::uint64_t freed_bytes = 0;
    bool dry_run = false;
    bool truncated = false;
};

struct DiskClean {
    static ToolFacts const tool;
    using Output = DiskCleanOut;

    std::optional<std::vector<std::string>> targets{};
    std::optional<std::uint32_t> older_than_days{};
    // False unless set, so a default-built request is a real clean.
    bool dry_run = false;
};

}  // namespace norvo_tools::disk

// Each type listed here has its NORVO_TOOLS_DEFINE_ line in disk.cpp; a new record needs both.
NORVO_TOOLS_CHOICE(norvo_tools::disk::DiskClass);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskItem);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskTarget);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskUsage);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskUsageOut);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskCleaned);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskClean);
NORVO_TOOLS_RECORD(norvo_tools::disk::DiskCleanOut);
