/*
 * Walks an item path, turns each regular file whose status was read into a Fact, and picks the
 * files a clean may free. Walk::item keeps the facts in a Facts, which pick then filters, while
 * Walk::tally runs the same loop but only sums. Both go through stop_here and fact_of, so they
 * share one file count, stop flag and hard-link record for the life of the Walk. The rules in
 * pick_in and tally must stay in step, or the sums would no longer describe the files that pick
 * returns. Protection is judged from names alone.
 */
#include "machine/tools/disk/walk.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <utility>

#include "base/assert.hpp"
#include "machine/tools/disk/detail/walker.hpp"

namespace norvo_machine::tools::disk {

namespace fs = std::filesystem;
using norvo_tools::disk::DiskClass;

namespace {

// Compared whole and with case, for a file's own name and for the folders above it. An entry added
// here reaches `protected_last` by itself.
constexpr std::array<std::string_view, 8> protected_names = {
    ".git",          "mcp.json",         "auth.json",         "config.toml",
    "settings.json", "oauth_creds.json", ".credentials.json", "google_accounts.json"};

// Tested against the end of a file's own name only, so a folder called "old.db" does not protect
// what lies in it.
constexpr std::array<std::string_view, 5> protected_endings = {".db", ".sqlite", ".db-wal",
                                                               ".db-shm", ".sqlite-wal"};

bool is_protected_name(std::string_view name) {
    return std::find(protected_names.begin(), protected_names.end(), name) != protected_names.end();
}

/// The last characters of the protected names and endings: a name ending otherwise is neither.
constexpr auto protected_last = [] {
    std::array<bool, 256> last{};
    for (auto name : protected_names) {
        last[static_cast<unsigned char>(name.back())] = true;
    }
    for (auto ending : protected_endings) {
        last[static_cast<unsigned char>(ending.back())] = true;
    }
    return last;
}();

/// Whether `name` is a protected name or ends as a protected file does.
[[gnu::always_inline]] inline bool is_protected_file_name(std::string_view name) {
    // One table lookup settles most names: "photo.png" ends in 'g', which ends no entry, while
    // "notes.txt" shares its 't' with ".git" and goes on to the full comparisons. The cast keeps a
    // byte above 127 from becoming a negative index where char is signed.
    if (name.empty() || !protected_last[static_cast<unsigned char>(name.back())]) {
        return false;
    }
    if (is_protected_name(name)) {
        return true;
    }
    for (auto ending : protected_endings) {
        if (name.ends_with(ending)) {
            return true;
        }
    }
    return false;
}

/// Whether any of the names of `relative`, a path below the item path, is protected.
bool has_protected_name(std::string_view relative) {
    // Takes one name at a time: "a/.git/config" is tried as "a", then ".git", which answers true.
    // Without a slash left, `substr` gets npos and yields the whole rest, which is the last name
    // tried.
    while (!relative.empty()) {
        auto slash = relative.find('/');
        if (is_protected_name(relative.substr(0, slash))) {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        relative.remove_prefix(slash + 1);
    }
    return false;
}

/// Paths are kept in blocks of this size (or of one long path's size).
constexpr std::size_t path_block_bytes = 64 * 1024;

// The returned pointers lead into `facts`, so they last only as long as its items stay where they
// are. The order is that of the walk, except when a keep count applies: then it is newest first.
template <class Range>
std::vector<Fact const*> pick_in(CleanItem const& item, Range const& facts,
                                 std::optional<std::uint32_t> older_than_days) {
    std::vector<Fact const*> out;
    if (item.disk_class == DiskClass::user_data || item.disk_class == DiskClass::secret) {
        return out;
    }
    for (auto const& fact : facts) {
        if (fact.matches && !fact.is_protected) {
            out.push_back(&fact);
        }
    }
    if (item.disk_class == DiskClass::feature && item.keep_newest) {
        // Sorting by age puts the newest first, and the stable sort leaves files of equal age in
        // walk order, so which of them is spared does not vary.
        std::stable_sort(out.begin(), out.end(),
                         [](Fact const* a, Fact const* b) { return a->age < b->age; });
        // Sparing must come before the age floor. With ages 100, 5000 and 90000, a count of 2 and
        // a floor of 3600, the first two are spared and 90000 is picked; with the floor first,
        // 5000 and 90000 would be spared and nothing picked. A count above the number of files
        // spares them all.
        auto const spared = std::min<std::size_t>(*item.keep_newest, out.size());
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(spared));
    }
    auto const floor = min_age(item, older_than_days);
    std::erase_if(out, [floor](Fact const* f) { return f->age < floor; });
    return out;
}

}  // namespace

bool is_protected(std::string_view name, std::string_view relative) {
    return is_protected_file_name(name) || has_protected_name(relative);
}

std::uint64_t age_of(struct timespec mtime, std::chrono::system_clock::time_point now) {
    auto const now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (mtime.tv_sec >= now_secs) {
        return 0;
    }
    // Subtracting as unsigned also works for times before 1970: with now 100 and mtime -50 the
    // wrap-around gives 150, and no signed overflow can occur.
    return static_cast<std::uint64_t>(now_secs) - static_cast<std::uint64_t>(mtime.tv_sec);
}

std::string Fact::path() const {
    auto const in = folder();
    std::string whole;
    whole.reserve(in.size() + name_size_);
    whole.append(in).append(name());
    return whole;
}

// The plain pointers and counters are reset by hand because a default move would copy them,
// leaving `other` writing into blocks it no longer owns. With `left_` at 0 its next text starts a
// new block, and with `size_` at 0 so does its next fact.
Facts::Facts(Facts&& other) noexcept
    : facts_(std::exchange(other.facts_, {}))
    , size_(std::exchange(other.size_, 0))
    , folders_(std::exchange(other.folders_, {}))
    , last_folder_(std::exchange(other.last_folder_, nullptr))
    , texts_(std::exchange(other.texts_, {}))
    , free_(std::exchange(other.free_, nullptr))
    , left_(std::exchange(other.left_, 0)) {}

Facts& Facts::operator=(Facts&& other) noexcept {
    if (this != &other) {
        facts_ = std::exchange(other.facts_, {});
        size_ = std::exchange(other.size_, 0);
        folders_ = std::exchange(other.folders_, {});
        last_folder_ = std::exchange(other.last_folder_, nullptr);
        texts_ = std::exchange(other.texts_, {});
        free_ = std::exchange(other.free_, nullptr);
        left_ = std::exchange(other.left_, 0);
    }
    return *this;
}

void Facts::grow(std::size_t at_least) {
    // A text longer than a usual block gets one of exactly its own size. Whatever room was left in
    // the previous block stays unused, as `free_` moves on to the new one.
    auto const size = std::max(path_block_bytes, at_least);
    texts_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = texts_.back().get();
    left_ = size;
}

// The copy has no terminating zero, so its length must be kept beside the pointer.
inline char const* Facts::keep(std::string_view text) {
    if (left_ < text.size()) [[unlikely]] {
        grow(text.size());
    }
    char* const kept = free_;
    // An empty text may arrive before any block exists, when `free_` is null, and memcpy must not
    // be given a null pointer even for zero bytes.
    if (!text.empty()) {
        std::memcpy(kept, text.data(), text.size());
    }
    free_ += text.size();
    left_ -= text.size();
    return kept;
}

void Facts::add(Fact const& fact, std::string_view path) {
    auto const slash = path.rfind('/');
    // For "/a/b" the last slash is at 2, so the name begins at 3 and the folder's part is "/a/". A
    // path without a slash is all name.
    add(fact, path, slash == std::string_view::npos ? 0 : slash + 1, false);
}

void Facts::add(Fact const& fact, std::string_view path, std::size_t name_at, bool same_folder) {
    add_named(fact, path.substr(0, name_at), path.substr(name_at), same_folder);
}

void Facts::add_named(Fact const& fact, std::string_view folder, std::string_view name,
                      bool same_folder) {
    NORVO_ASSERT(name.size() <= std::numeric_limits<std::uint32_t>::max());
    std::string_view const* in = nullptr;
    if (!folder.empty()) {
        std::string_view const* last = last_folder_;
        // `same_folder` saves comparing the texts, but the lengths must still agree. Only the last
        // folder is looked at, so coming back to an earlier one stores its text again.
        if (last != nullptr && last->size() == folder.size() && (same_folder || *last == folder)) {
            in = last;
        } else {
            in = &folders_.emplace_back(keep(folder), folder.size());
        }
    }
    last_folder_ = in;
    // Blocks hold 1024 facts: the fact added at size 1024 opens the second block and lands at
    // index 0 there. Earlier blocks stay in place, which keeps pointers from `pick` valid while
    // more is added.
    if (size_ % per_block == 0) {
        facts_.push_back(std::make_unique<Fact[]>(per_block));
    }
    Fact& kept = facts_.back()[size_ % per_block];
    // The assignment also copies the folder and name pointers of `fact`, so these are set
    // afterwards to the texts kept here.
    kept = fact;
    kept.folder_ = in;
    kept.name_ = keep(name);
    kept.name_size_ = static_cast<std::uint32_t>(name.size());
    ++size_;
}

// The time budget runs from this construction, not from the first item. The clock is held by
// reference and must outlive the walk.
Walk::Walk(Clock const& steady, std::chrono::system_clock::time_point now, Budget budget)
    : steady_(steady)
    , started_(steady.now())
    , now_(now)
    , budget_(budget)
    , now_seconds_(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) {}

bool Walk::judge_below(detail::Entry const& file, std::size_t below) {
    // As `is_protected(name, relative)` with `relative` the path below the item path, the
    // entry's path being `parent` then `name`: when `relative` ends in the name after the slash
    // that comes before it, its folders' part is the same for every file of the folder and
    // judged once for them all; otherwise it lies within the name.
    std::string_view const parent = file.parent;
    std::string_view const name = file.name;
    std::size_t const size = parent.size() + name.size();
    // Reads `parent` and `name` as one text without joining them.
    auto const at = [&](std::size_t i) {
        return i < parent.size() ? parent[i] : name[i - parent.size()];
    };
    std::size_t start = below;
    while (start < size && at(start) == '/') {
        ++start;
    }
    if (start >= size) {
        return false;
    }
    // With the item path "/a", `below` is 2 and `start` becomes 3. For the parent "/a/.git/" the
    // part judged is 4 characters from 3, ".git", without the last slash. For the parent "/a/"
    // nothing lies between, so the file's own name is judged below and no answer is stored for the
    // folder.
    if (parent.size() > start) {
        judged_folder_ = file.folder;
        judged_protected_ = has_protected_name(parent.substr(start, parent.size() - 1 - start));
        return judged_protected_;
    }
    return is_protected_name(name.substr(start - parent.size()));
}

[[gnu::always_inline]] inline bool Walk::protected_below(detail::Entry const& file,
                                                         std::size_t below) {
    if (judged_folder_ == file.folder) [[likely]] {
        return judged_protected_;
    }
    return judge_below(file, below);
}

bool Walk::must_stop() { return stop_here(); }

[[gnu::always_inline]] inline bool Walk::stop_here() {
    // A limit once reached holds for the rest of the call, so later items stop at their first
    // entry.
    if (truncated_) {
        return true;
    }
    // The limit shows only at the next entry: with a budget of 3, a tree of exactly three files is
    // truncated only if something else is met after the third.
    if (files_ >= budget_.files) {
        truncated_ = true;
        return true;
    }
    // The clock is read once for each multiple of 1024 files, the first entry included.
    if (files_ % 1024 == 0 && clock_read_at_ != files_) {
        // `files_` stands still while folders go by, so remembering its value avoids reading the
        // clock for each of them.
        clock_read_at_ = files_;
        if (steady_.now() - started_ > budget_.time) {
            truncated_ = true;
            return true;
        }
    }
    return false;
}

std::uint64_t bytes_on_disk(struct stat const& status) {
    if (status.st_blocks <= 0) {
        return 0;
    }
    auto const blocks = static_cast<std::uint64_t>(status.st_blocks);
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Stops at the largest value instead of wrapping round; an ordinary 8 blocks give 4096 bytes.
    return blocks > most / 512 ? most : blocks * 512;
}

Fact Walk::count(detail::Entry const& file, CleanItem const& item, std::size_t below) {
    return fact_of(file, item, below);
}

[[gnu::always_inline]] inline Fact Walk::fact_of(detail::Entry const& file, CleanItem const& item,
                                                 std::size_t below) {
    struct stat const& status = *file.status;
    ++files_;
    Fact fact;
    fact.bytes = bytes_on_disk(status);
    // A file of several names takes its blocks only where all its names are met: the name
    // that completes them carries the bytes, every other name none. One whose other names lie
    // elsewhere frees nothing when these go. A clean that removed another name since still
    // counts it by the names the file had when first met.
    if (status.st_nlink >= 2 ||
        (!seen_.empty() && seen_.contains({status.st_dev, status.st_ino}))) {
        // A file with two names gives 0 bytes at the first and its full size at the second. Any
        // further meeting, as when one Walk covers the same path twice, gives 0 again because
        // `met` has passed `links`.
        auto& names = seen_[{status.st_dev, status.st_ino}];
        if (names.links == 0) {
            names.links = status.st_nlink;
        }
        ++names.met;
        if (names.met != names.links) {
            fact.bytes = 0;
        }
    }
    fact.age = status.st_mtim.tv_sec >= now_seconds_
                   ? 0
                   : static_cast<std::uint64_t>(now_seconds_) -
                         static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    std::string_view const name = file.name;
    fact.matches = !item.glob || norvo_agent_catalog::one_star(*item.glob, name);
    fact.is_protected = is_protected_file_name(name) || protected_below(file, below);
    fact.dev = status.st_dev;
    fact.ino = status.st_ino;
    return fact;
}

std::optional<Facts> Walk::item(fs::path const& path, CleanItem const& item) {
    struct stat own {};

    if (::lstat(path.c_str(), &own) != 0) {
        return std::nullopt;
    }
    Facts facts;
    std::size_t const below = path.native().size();
    judged_folder_ = no_folder;  // folders are numbered afresh in each item's walk
    std::optional<std::uint64_t> last_folder;
    detail::walk_entries(
        path.native(), [&](detail::Entry const& e) __attribute__((always_inline)) {
            if (stop_here()) {
                return false;
            }
            if (e.met == detail::Met::file && e.status != nullptr) {
                // `last_folder` is empty before the first fact and so equals no folder number. It
                // moves only when a fact is added, which keeps it in step with the last folder in
                // `facts`.
                facts.add_named(fact_of(e, item, below), e.parent, e.name, last_folder == e.folder);
                last_folder = e.folder;
            }
            return true;
        });
    return facts;
}

std::optional<Tally> Walk::tally(fs::path const& path, CleanItem const& item,
                                 std::optional<std::uint32_t> older_than_days) {
    struct stat own {};

    if (::lstat(path.c_str(), &own) != 0) {
        return std::nullopt;
    }
    Tally tally;
    bool const cleanable =
        item.disk_class != DiskClass::user_data && item.disk_class != DiskClass::secret;
    // The newest are spared before the age applies, so with a keep count every candidate's age
    // and size wait for the end, in walk order, to be sorted as `pick` sorts them.
    bool const keeps = item.disk_class == DiskClass::feature && item.keep_newest.has_value();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting;
    auto const floor = min_age(item, older_than_days);
    auto const add_cleanable = [&](std::uint64_t age, std::uint64_t bytes) {
        if (age >= floor) {
            ++tally.cleanable_files;
            tally.cleanable_bytes += bytes;
        }
    };
    std::size_t const below = path.native().size();
    judged_folder_ = no_folder;  // folders are numbered afresh in each item's walk
    detail::walk_entries(
        path.native(), [&](detail::Entry const& e) __attribute__((always_inline)) {
            if (stop_here()) {
                return false;
            }
            if (e.met != detail::Met::file || e.status == nullptr) {
                return true;
            }
            auto const fact = fact_of(e, item, below);
            // The totals take in protected, unmatched and too recent files as well; the tests
            // below concern the cleanable sums only.
            ++tally.files;
            tally.bytes += fact.bytes;
            if (!cleanable || !fact.matches || fact.is_protected) {
                return true;
            }
            if (keeps) {
                waiting.emplace_back(fact.age, fact.bytes);
            } else {
                add_cleanable(fact.age, fact.bytes);
            }
            return true;
        });
    if (keeps) {
        // Equal ages must stay in walk order here too, since their sizes can differ: were another
        // one spared, `cleanable_bytes` would not match what `pick` chooses.
        std::stable_sort(waiting.begin(), waiting.end(),
                         [](auto const& a, auto const& b) { return a.first < b.first; });
        auto const spared = std::min<std::size_t>(*item.keep_newest, waiting.size());
        for (std::size_t i = spared; i < waiting.size(); ++i) {
            add_cleanable(waiting[i].first, waiting[i].second);
        }
    }
    return tally;
}

std::uint64_t min_age(CleanItem const& item, std::optional<std::uint32_t> older_than_days) {
    std::optional<std::uint32_t> days = older_than_days;
    // The caller can raise the item's age but not lower it: with 7 days on the item, 3 gives 7 and
    // 30 gives 30.
    if (item.older_than_days && (!older_than_days || *older_than_days < *item.older_than_days)) {
        days = item.older_than_days;
    }
    if (!days || *days == 0) {
        return 3'600;
    }
    // Widened before multiplying, since 50,000 days are 4,320,000,000 seconds, more than 32 bits
    // hold.
    return std::uint64_t{*days} * 86'400;
}

std::vector<Fact const*> pick(CleanItem const& item, Facts const& facts,
                              std::optional<std::uint32_t> older_than_days) {
    return pick_in(item, facts, older_than_days);
}

std::vector<Fact const*> pick(CleanItem const& item, std::span<Fact const> facts,
                              std::optional<std::uint32_t> older_than_days) {
    return pick_in(item, facts, older_than_days);
}

}  // namespace norvo_machine::tools::disk
