#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "agent-catalog/preset.hpp"
#include "machine/toolbox/clock.hpp"
#include "machine/tools/disk/detail/tree.hpp"

/// The walk that both disk tools share: every regular file under an item path with its size on
/// disk, age and protection, and the choice of the files a clean may free. Nothing here fails:
/// whatever cannot be read becomes fewer facts.
namespace norvo_machine::tools::disk {

using norvo_agent_catalog::CleanItem;

/// One regular file found under an item path.
struct Fact {
    /// Allocated 512-byte blocks times 512; 0 for a hard link already counted in this call.
    std::uint64_t bytes = 0;
    /// Whole seconds between the file's modification time and the walk's `now`; 0 when newer.
    std::uint64_t age = 0;
    /// Whether the name matches the item's pattern (true without one).
    bool matches = true;
    /// A file that is never cleaned: credentials, settings, databases, git's own files.
    bool is_protected = false;

private:
    std::uint32_t name_size_ = 0;  // here, where it fills the flags' word

public:
    /// Where the walk met it, so that a removal acts only on this very file.
    dev_t dev = 0;
    ino_t ino = 0;

    /// The whole path, `folder()` then `name()` (empty in a fact made by hand).
    std::string path() const;

    /// The path up to and with its last slash, as text kept by the `Facts` that holds this
    /// fact and shared by the facts of one folder: the walk meets many files, and a whole path
    /// apiece costs memory that each must first fault in.
    std::string_view folder() const { return folder_ != nullptr ? *folder_ : std::string_view{}; }

    /// The path after its last slash, as text kept by the `Facts` that holds this fact.
    std::string_view name() const { return {name_, name_size_}; }

private:
    friend class Facts;

    std::string_view const* folder_ = nullptr;
    char const* name_ = nullptr;
};

/// The facts of one item path in walk order, and the texts of their paths, which live as long
/// as these facts do. Both are kept in blocks that never move, so that a walk of many files
/// neither copies what it found as it grows nor touches more memory than it keeps; a move of
/// the whole keeps every fact and text where it is.
class Facts {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Fact;
        using difference_type = std::ptrdiff_t;
        using pointer = Fact const*;
        using reference = Fact const&;

        const_iterator() = default;

        reference operator*() const { return (*facts_)[at_]; }

        pointer operator->() const { return &(*facts_)[at_]; }

        const_iterator& operator++() {
            ++at_;
            return *this;
        }

        const_iterator operator++(int) {
            auto const was = *this;
            ++at_;
            return was;
        }

        bool operator==(const_iterator const&) const = default;

    private:
        friend class Facts;

        const_iterator(Facts const* facts, std::size_t at) : facts_(facts), at_(at) {}

        Facts const* facts_ = nullptr;
        std::size_t at_ = 0;
    };

    Facts() = default;

    /// A moved-from `Facts` is empty and may be added to again.
    Facts(Facts&& other) noexcept;
    Facts& operator=(Facts&& other) noexcept;

    std::size_t size() const { return size_; }

    bool empty() const { return size_ == 0; }

    Fact const& operator[](std::size_t i) const { return facts_[i / per_block][i % per_block]; }

    const_iterator begin() const { return {this, 0}; }

    const_iterator end() const { return {this, size_}; }

    /// Adds `fact`, its path made a copy of `path`; a folder's part equal to the last one added
    /// is kept once.
    void add(Fact const& fact, std::string_view path);
    /// The same, with the name known to begin at `name_at`, just after the last slash of `path`,
    /// and with `same_folder` when the caller knows the folder's part to be the last fact's.
    void add(Fact const& fact, std::string_view path, std::size_t name_at, bool same_folder);
    /// The same, the path given as its folder's part (up to and with its last slash, or empty)
    /// and its name.
    void add_named(Fact const& fact, std::string_view folder, std::string_view name,
                   bool same_folder);

private:
    static constexpr std::size_t per_block = 1024;

    /// A copy of `text` among the texts.
    char const* keep(std::string_view text);
    /// Starts a new block of texts with room for `at_least` characters.
    void grow(std::size_t at_least);

    std::vector<std::unique_ptr<Fact[]>> facts_;
    std::size_t size_ = 0;
    /// The folders' parts of the paths, each once for a run of facts in one folder; a deque's
    /// items never move as it grows, nor when it is moved.
    std::deque<std::string_view> folders_;
    /// The last fact's folder, null when it has none or no fact was added.
    std::string_view const* last_folder_ = nullptr;
    /// The texts of the folders' parts and names, one after another.
    std::vector<std::unique_ptr<char[]>> texts_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

/// The sums of one item path's facts: all of them, and those `pick` would choose.
struct Tally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t cleanable_files = 0;
    std::uint64_t cleanable_bytes = 0;

    bool operator==(Tally const&) const = default;
};

/// The limits of one call's walk.
struct Budget {
    std::uint64_t files = 2'000'000;
    std::chrono::seconds time{60};
};

/// The walk of one tool call, shared by every item the call walks: hard links are counted once
/// across all of them, and the budget is the call's.
class Walk {
public:
    /// `steady` is read every 1024 files against `started`; ages are measured against `now`.
    Walk(Clock const& steady, std::chrono::system_clock::time_point now, Budget budget = {});

    /// The facts under `path` in walk order, or none when the path's own status cannot be read.
    /// No symbolic link is followed (not even `path` itself) and no other device is entered.
    std::optional<Facts> item(std::filesystem::path const& path, CleanItem const& item);

    /// The same walk as `item`, with the same limits and hard links counted once with the
    /// same others, but only added up: the sums of the facts `item` would give and of those
    /// `pick(item, facts, older_than_days)` would choose, with nothing kept per file but the
    /// age and size of a file a `keep_newest` may spare.
    std::optional<Tally> tally(std::filesystem::path const& path, CleanItem const& item,
                               std::optional<std::uint32_t> older_than_days);

    bool truncated() const { return truncated_; }

    std::uint64_t files() const { return files_; }

    std::chrono::system_clock::time_point now() const { return now_; }

    std::chrono::steady_clock::time_point started() const { return started_; }

    /// Whether the walk must stop before its next entry; sets `truncated` at a limit.
    bool must_stop();

    /// Counts the regular file the tree walk met as `file`, `below` the length of the item
    /// path; the fact's own path is left empty, for the `Facts` that keeps it to set.
    Fact count(detail::Entry const& file, CleanItem const& item, std::size_t below);

private:
    /// `must_stop` and `count`, compiled into the walk's loop.
    bool stop_here();
    Fact fact_of(detail::Entry const& file, CleanItem const& item, std::size_t below);
    /// Whether a name of `file`'s path below the item path, `below` its length, up to its own
    /// name is never cleaned; the answer for its folder is kept for the folder's next file.
    bool protected_below(detail::Entry const& file, std::size_t below);
    bool judge_below(detail::Entry const& file, std::size_t below);

    Clock const& steady_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::system_clock::time_point now_;
    Budget budget_;

    /// Files of several names met in this call: how many names each has and how many were met.
    struct Names {
        nlink_t links = 0;
        nlink_t met = 0;
    };

    std::map<std::pair<dev_t, ino_t>, Names> seen_;
    std::uint64_t files_ = 0;
    std::optional<std::uint64_t> clock_read_at_{};
    bool truncated_ = false;
    /// `now_` in whole seconds since the epoch.
    std::int64_t now_seconds_ = 0;
    /// The folder `judge_below` last judged for all its files, and its answer.
    static constexpr std::uint64_t no_folder = ~std::uint64_t{0};
    std::uint64_t judged_folder_ = no_folder;
    bool judged_protected_ = false;
};

/// Whether a file at `relative` (its path below the item path, possibly empty) named `name` is
/// never cleaned.
bool is_protected(std::string_view name, std::string_view relative);

/// Seconds a file must be old to be cleaned: the item's own age in days, raised by
/// `older_than_days` when that is larger, and never below an hour.
std::uint64_t min_age(CleanItem const& item, std::optional<std::uint32_t> older_than_days);

/// The facts a clean may free, in order: never for user data or secrets; matching and not
/// protected; for `feature` items the newest `keep` spared; at least `min_age` old.
std::vector<Fact const*> pick(CleanItem const& item, Facts const& facts,
                              std::optional<std::uint32_t> older_than_days);
std::vector<Fact const*> pick(CleanItem const& item, std::span<Fact const> facts,
                              std::optional<std::uint32_t> older_than_days);

/// The blocks a file takes, as bytes: 512 times `st_blocks`.
std::uint64_t bytes_on_disk(struct stat const& status);

/// Whole seconds from `mtime` to `now`, 0 when `mtime` is later.
std::uint64_t age_of(struct timespec mtime, std::chrono::system_clock::time_point now);

}  // namespace norvo_machine::tools::disk
