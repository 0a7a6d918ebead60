/*
 * Holds the wording and JSON layout of the two disk tools as static data; no measuring or cleaning
 * is done here. Each tool gets its ToolFacts, each struct a Record that ties JSON keys to member
 * pointers, and the enum a Choices table. The macro lines at the end then name every one of these
 * types. The texts are promises to the caller, so a change in how disk is measured or cleaned has
 * to be carried over into them.
 */
#include "tools/disk.hpp"

#include "tools/detail/record.hpp"

namespace norvo_tools::disk {

// Values are matched by position. Adjacent literals join with nothing between them, so each broken
// line keeps its own trailing space: without it, "a clean " and "would free" would run together.
ToolFacts const DiskUsage::tool{
    "disk_usage",
    "Disk usage of agents",
    "How much disk the AI agents and developer caches use, per folder, and how much a clean "
    "would free. Reads sizes and times only; changes nothing.",
    "0.1.13",
    90,
    true,
    norvo_wire::Risk::Read};

// The risk is one value per tool, not per call, so a call with dry_run set still belongs to a tool
// marked Risk::Destructive.
ToolFacts const DiskClean::tool{
    "disk_clean",
    "Clean agents' disk",
    "Frees what disk_usage counts as cleanable: old caches deleted, old sessions moved to the "
    "Trash. Settings and credentials stay. dry_run lists first.",
    "0.1.13",
    120,
    true,
    norvo_wire::Risk::Destructive};

}  // namespace norvo_tools::disk

namespace norvo_tools::detail {

using namespace norvo_tools::disk;

// Shared by DiskTarget and DiskCleaned, so that measured and cleaned targets are described by the
// same three prefixes.
constexpr std::string_view target_text = "`agent:<id>`, `cache:<id>` or `worktrees:<id>`.";

template <>
struct Choices<DiskClass> {
    static constexpr std::string_view name = "DiskClass";
    static constexpr std::string_view description = "What removing an item costs.";
    // Rows hold no enum value, so position is their only tie to DiskClass: row 2, counted from 0,
    // is "feature", and DiskClass::feature is 2. A new class goes to the same place in both lists.
    // "user-data" has a hyphen, which no C++ enumerator can have, so the text is spelled out.
    static constexpr Choice values[] = {
        {"cache", "Rebuilt by the agent itself."},
        {"regenerable", "Rebuilt by a command, at a cost."},
        {"feature", "Costs resume, history or rewind: only old files count, the newest are kept."},
        {"user-data", "Kept: measured only."},
        {"secret", "Credentials: kept, measured only."},
    };
};

// Leaving out both filters gives the widest measurement. older_than_days works as a minimum: for
// an item whose own age is 30 days, a request for 7 still means 30, and a request for 60 means 60.
template <>
struct Record<DiskUsage> {
    static constexpr std::string_view name = "DiskUsage";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("targets", &DiskUsage::targets, Use::optional,
              "`agent:<id>` for one agent's own files (`agent:claude-code`), `cache:<id>` for a "
              "developer\ncache no agent owns (`cache:cargo`, `cache:npm`, `cache:pnpm`), "
              "`worktrees:<id>` for the git\nworktrees an agent left in its projects "
              "(`worktrees:claude-code`). Absent: every one known."),
        field("older_than_days", &DiskUsage::older_than_days, Use::optional,
              "Count only files unchanged for at least this many days. It can only raise an "
              "item's own\nage."),
    };
};

// When truncated is true, both totals cover only what the walk reached. cleanable_bytes is a part
// of bytes, so the two must not be added.
template <>
struct Record<DiskUsageOut> {
    static constexpr std::string_view name = "DiskUsageOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("targets", &DiskUsageOut::targets, Use::required),
        field("bytes", &DiskUsageOut::bytes, Use::required,
              "Bytes on disk of every item measured."),
        field("cleanable_bytes", &DiskUsageOut::cleanable_bytes, Use::required,
              "Of those, what a clean would free."),
        field("truncated", &DiskUsageOut::truncated, Use::required,
              "The walk stopped at its limit of files or time: the numbers are a lower bound."),
    };
};

template <>
struct Record<DiskTarget> {
    static constexpr std::string_view name = "DiskTarget";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("target", &DiskTarget::target, Use::required, target_text),
        field("label", &DiskTarget::label, Use::required, "The agent's or the tool's name."),
        field("bytes", &DiskTarget::bytes, Use::required),
        field("cleanable_bytes", &DiskTarget::cleanable_bytes, Use::required),
        field("items", &DiskTarget::items, Use::required,
              "The items found on this machine; one that does not exist is left out."),
    };
};

// `class` is a C++ keyword, so the member is disk_class and the key is given by hand. A
// hard-linked file counts once: 4096 bytes on disk under two names add 4096, not 8192.
template <>
struct Record<DiskItem> {
    static constexpr std::string_view name = "DiskItem";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("path", &DiskItem::path, Use::required),
        field("class", &DiskItem::disk_class, Use::required),
        field("bytes", &DiskItem::bytes, Use::required,
              "Bytes on disk (blocks, a hard-linked file once)."),
        field("files", &DiskItem::files, Use::required),
        field("cleanable_bytes", &DiskItem::cleanable_bytes, Use::required,
              "What a clean would free: old enough, not among the newest kept, not protected; "
              "0\nfor `user-data` and `secret`. Links are not followed and other volumes are not "
              "entered."),
        field("cleanable_files", &DiskItem::cleanable_files, Use::required),
    };
};

// dry_run is a plain bool that starts as false, hence Use::defaulted; the other two are
// std::optional and use Use::optional.
template <>
struct Record<DiskClean> {
    static constexpr std::string_view name = "DiskClean";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("targets", &DiskClean::targets, Use::optional,
              "As in `disk_usage`: `agent:<id>`, `cache:<id>` or `worktrees:<id>`. Absent: every "
              "one known."),
        field("older_than_days", &DiskClean::older_than_days, Use::optional,
              "Remove only files unchanged for at least this many days. It can only raise an "
              "item's own\nage."),
        field("dry_run", &DiskClean::dry_run, Use::defaulted,
              "Say what would be removed and remove nothing."),
    };
};

template <>
struct Record<DiskCleanOut> {
    static constexpr std::string_view name = "DiskCleanOut";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("targets", &DiskCleanOut::targets, Use::required),
        field("freed_bytes", &DiskCleanOut::freed_bytes, Use::required,
              "Bytes removed, or that would be on a dry run."),
        field("dry_run", &DiskCleanOut::dry_run, Use::required),
        field("truncated", &DiskCleanOut::truncated, Use::required,
              "The walk stopped at its limit: run it again to go further."),
    };
};

// skipped counts single files, while left explains why a whole target was passed over, so skipped
// can be above 0 with no left in the output.
template <>
struct Record<DiskCleaned> {
    static constexpr std::string_view name = "DiskCleaned";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("target", &DiskCleaned::target, Use::required, target_text),
        field("freed_bytes", &DiskCleaned::freed_bytes, Use::required),
        field("files", &DiskCleaned::files, Use::required,
              "Files removed: caches deleted, sessions moved to the Trash, the files of removed "
              "worktrees."),
        field("skipped", &DiskCleaned::skipped, Use::required,
              "Files left because they changed since the count, a program holds them open, or "
              "they could\nnot be removed; a worktree git refused to remove counts as one."),
        field("left", &DiskCleaned::left, Use::optional,
              "Why the whole target was left, when it was: its program is running, or the open "
              "files\ncould not be checked.",
              Out::unless_empty),
    };
};

}  // namespace norvo_tools::detail

// These lines stand outside the namespaces, so the names are fully qualified. They come after the
// specialisations because C++ wants an explicit specialisation declared before any use that would
// instantiate it.
NORVO_TOOLS_DEFINE_CHOICE(norvo_tools::disk::DiskClass)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskItem)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskTarget)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskUsage)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskUsageOut)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskCleaned)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskClean)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::disk::DiskCleanOut)
