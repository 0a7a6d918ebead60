#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "local-tool/call_error.hpp"
#include "local-tool/lock.hpp"
#include "local-tool/lock_key.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/registry.hpp"
#include "tools/tool_error.hpp"
#include "wire/capability_ref.hpp"
#include "wire/tool_info.hpp"

/// The owner's declared local tools as the machine program sees them: loaded once, refreshed
/// cheaply when their files change, announced, admitted, reviewed, approved and revoked.
namespace norvo_machine::capabilities {

using norvo_local_tool::LocalTool;
using norvo_local_tool::LockKeyPtr;
using norvo_local_tool::registry::Registry;
using RegistryPtr = std::shared_ptr<Registry const>;

inline constexpr std::string_view capabilities_folder = "capabilities";
inline constexpr std::string_view capabilities_lock = "capabilities.lock";

/// Where the machine's 32-byte capabilities key comes from (the machine's identity), kept
/// behind this interface so that this module does not depend on how identities are stored.
class KeySource {
public:
    virtual ~KeySource() = default;
    virtual std::expected<std::array<std::uint8_t, 32>, std::string> capabilities_key() const = 0;
};

/// The approvals key made from the source's key, or "no capabilities key: {reason}".
std::expected<LockKeyPtr, std::string> approvals_key(KeySource const& source);

/// What one file looked like when the registry was built.
struct FileStamp {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds

    bool operator==(FileStamp const& o) const {
        return path.compare(o.path) == 0 && size == o.size && modified == o.modified;
    }
};

/// The manifests' stamps in path order, then the lock's. Never fails.
std::vector<FileStamp> stamp(std::filesystem::path const& folder);

/// Names local tools may not take: every built-in tool and the names agents know by heart.
std::set<std::string> reserved_names();

/// The approvals of capabilities.lock: a missing file is none; an unreadable one is none too,
/// with the warning "capabilities lock unreadable: nothing is approved".
norvo_local_tool::lock::Lock read_lock(std::filesystem::path const& folder);

/// The same for a change that writes the lock back: only a missing file reads as empty; any
/// other failure, or a newer schema, fails with "{path}: {reason}; nothing was changed: mend or
/// remove the file, then try again", so approvals are never erased by a rewrite.
std::expected<norvo_local_tool::lock::Lock, std::string> read_lock_for_change(
    std::filesystem::path const& folder);

/// Builds the registry of `<folder>/capabilities` with the approvals of the lock, logging each
/// refusal as "capability not offered". Never fails.
Registry build(std::filesystem::path const& folder, std::filesystem::path const& home,
               LockKeyPtr key);

/// One tool as loaded with its pins hashed now: what the owner is shown and approves.
struct Review {
    LocalTool tool;
    norvo_local_tool::pin::Pins pins;
};

/// What the `add` step placed into capabilities/, so it can be taken back.
struct Placed {
    std::filesystem::path file;
    std::optional<std::filesystem::path> copied{};

    /// Removes the file, then the copied folder; failures are ignored.
    void remove() const;
};

/// The announced tool list: one entry per slot in name order, whatever its state.
std::vector<norvo_wire::ToolInfo> announce(Registry const& registry);

/// Whether a call naming `ref` may run: not_found, capability_changed or failed otherwise.
std::optional<norvo_tools::ToolError> check(Registry const& registry,
                                            norvo_wire::CapabilityRef const& ref);

/// The tool error of a failed call: its text, and the code its kind maps to.
norvo_tools::ToolError error(norvo_local_tool::registry::CallError const& failure);

/// A call's output: the answer unchanged, or {"exit_code", "stderr", "stdout", "truncated"} for
/// raw output (exit_code null without one).
boost::json::value result(norvo_local_tool::registry::CallResult const& outcome);

class Capabilities {
public:
    /// Stamps the folder and builds the registry. Never fails.
    static std::shared_ptr<Capabilities> load(std::filesystem::path folder,
                                              std::filesystem::path home, LockKeyPtr key);

    /// Rebuilds when forced, marked stale, or when a stamp changed; whether the announced tool
    /// list changed.
    bool refresh(bool force);

    std::vector<norvo_wire::ToolInfo> announce() const;
    std::optional<norvo_tools::ToolError> gate(norvo_wire::CapabilityRef const& ref) const;
    std::expected<Review, std::string> review(std::string_view name);
    /// Records the approval of what was shown; whether the announced list changed.
    std::expected<bool, std::string> approve(Review const& shown);
    /// Removes the approval of `name`; whether there was one. The lock is rewritten either way.
    std::expected<bool, std::string> revoke(std::string_view name);

    /// Set after a call ended in capability_changed: the next refresh rebuilds.
    void mark_stale() { stale_.store(true); }

    /// The registry in force; it stays valid while held, even when a refresh replaces it.
    RegistryPtr registry() const;

    std::filesystem::path const& folder() const { return folder_; }

    Capabilities(std::filesystem::path folder, std::filesystem::path home, LockKeyPtr key);

private:
    std::filesystem::path folder_;
    std::filesystem::path home_;
    LockKeyPtr key_;
    mutable std::shared_mutex registry_mutex_;
    RegistryPtr registry_;
    norvo_base::Guarded<std::vector<FileStamp>> stamps_;
    std::atomic<bool> stale_{false};
};

}  // namespace norvo_machine::capabilities
