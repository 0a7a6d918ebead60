#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "computer/clock.hpp"

/// The local record of what the computer-use tools did: one JSON line per action in a file per
/// UTC day, and the PNG of every capture, in one private folder kept to a bounded age and size.
namespace norvo_computer::audit {

inline constexpr std::chrono::seconds default_max_age{604'800};
inline constexpr std::uint64_t default_max_bytes = 209'715'200;

class Audit {
public:
    /// `clock` must outlive the audit.
    Audit(std::filesystem::path dir, Clock const& clock,
          std::chrono::seconds max_age = default_max_age,
          std::uint64_t max_bytes = default_max_bytes);

    /// The next action sequence number, from 0.
    std::uint64_t next_sequence() { return sequence_.fetch_add(1); }

    /// Appends one line {args, detail, id, outcome, t, tool} to the day file, `args` after
    /// redact. Prunes the folder on every 50th call. Failures are logged as "computer audit not
    /// written", never returned.
    void record(std::string_view id, std::string_view tool, boost::json::value args,
                std::string_view outcome, std::optional<std::string> detail);

    /// Writes "{id}.png" whole. Failures are logged as "computer audit image not written".
    void save_png(std::string_view id, std::span<std::byte const> png);

    /// Prunes the folder to the audit's limits; failures are ignored.
    void prune();

    std::filesystem::path const& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    Clock const& clock_;
    std::chrono::seconds max_age_;
    std::uint64_t max_bytes_;
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> records_{0};
    std::mutex mutex_;
};

/// The day file's name for a wall-clock time: "YYYY-MM-DD.jsonl" in UTC.
std::string day_file(std::chrono::system_clock::time_point t);

/// The arguments to store: for ui_act's "value" and text_type's "text", the key is replaced by
/// "{key}_len" (Unicode scalar values) and "{key}_sha256" (hex digest of the UTF-8 bytes) when
/// it held a string, and dropped otherwise. Everything else passes unchanged.
boost::json::value redact(std::string_view tool, boost::json::value args);

}  // namespace norvo_computer::audit
