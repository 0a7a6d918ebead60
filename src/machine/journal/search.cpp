/*
 * Answers queries on the journal by walking its day files backwards, newest file first. Both entry
 * points list the day files, hand them one by one to the backward line reader with a visitor, and
 * reverse what the visitor gathered so the answer runs oldest to newest. The visitor steers the
 * walk: true ends it, false asks for the next line. The bounded search carries one byte budget
 * across files, and a map of task authors taken from the calls that started the tasks. The plain
 * tail has no such budget and hides nothing.
 */
#include "machine/journal/search.hpp"

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <map>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "machine/journal/journal.hpp"
#include "machine/journal/sorted_json.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::journal {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace sys = norvo_platform::sys;

namespace {

std::optional<json::object> parse_object(std::string_view line) {
    std::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    return std::move(v.get_object());
}

// The view points into `o` and is good only until the object is changed or moved. A missing or
// non-string value gives nullopt, which equals no engaged optional, so callers compare directly
// and a missing field counts as a mismatch.
std::optional<std::string_view> string_at(json::object const& o, std::string_view key) {
    auto v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string().data(), v->get_string().size());
}

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters stay as
// they are, so those match only in the same case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Whether `haystack` contains `needle` (already lower case), ignoring ASCII case.
bool contains_folded(std::string_view haystack, std::string_view needle) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return fold(a) == b; }) != haystack.end();
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, std::uint64_t offset, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // May read fewer bytes than asked, so the loop goes on from `offset + done`. A result of 0
        // means the file now ends before the wanted range, which counts as failure.
        ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::vector<fs::path> days_newest_first(fs::path const& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        auto name = it->path().filename().native();
        if (name.size() > 6 && name.ends_with(".jsonl")) {
            out.push_back(it->path());
        }
    }
    // Text order is date order for names like 2025-03-01.jsonl, because the parts have fixed width
    // with the year first.
    std::sort(out.begin(), out.end(), [](fs::path const& a, fs::path const& b) {
        return a.filename().native() > b.filename().native();
    });
    return out;
}

// A line may straddle two blocks, so the piece before a block's first newline waits in `carried`
// and is joined to the end of the block read next, which precedes it in the file. A file that is
// empty or cannot be read gives false, and the caller moves on.
bool each_line_from_end(fs::path const& file, std::uint64_t& budget,
                        std::function<bool(std::string_view)> const& visit) {
    auto fd = sys::open(file, O_RDONLY);
    if (!fd) {
        return false;
    }
    auto st = sys::fstat(fd->get());
    if (!st || st->st_size <= 0) {
        return false;
    }
    if (budget == 0) {
        return true;
    }
    std::uint64_t end = static_cast<std::uint64_t>(st->st_size);
    std::string carried;
    std::string block;
    while (true) {
        // A file of 100,000 bytes is read as bytes 34,464 to 99,999, then 0 to 34,463.
        std::uint64_t start = end > block_bytes ? end - block_bytes : 0;
        std::size_t len = static_cast<std::size_t>(end - start);
        block.resize(len);
        if (!read_at(fd->get(), start, block.data(), len)) {
            return false;
        }
        budget = budget > len ? budget - len : 0;
        block += carried;
        carried.clear();
        std::string_view whole(block);
        if (start > 0) {
            auto nl = whole.find('\n');
            // Without a newline the line began before this block, so all of it is carried. A line
            // can span many blocks this way, but the visitor does not see it if the budget runs
            // out first.
            if (nl == std::string_view::npos) {
                carried = std::move(block);
                block = std::string();
                end = start;
                if (budget == 0) {
                    return true;
                }
                continue;
            }
            // Copied now, because `whole` points into `block`, which the next round refills.
            carried.assign(whole.substr(0, nl));
            whole = whole.substr(nl + 1);
        }
        // Lines from the last to the first.
        std::size_t stop = whole.size();
        while (true) {
            // The guard keeps `stop - 1` from wrapping at 0. For "a\nb\n" the walk yields an empty
            // piece after the last newline, which is skipped, then b, then a.
            auto nl = stop == 0 ? std::string_view::npos : whole.rfind('\n', stop - 1);
            std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
            auto line = whole.substr(from, stop - from);
            if (!line.empty() && visit(line)) {
                return true;
            }
            if (nl == std::string_view::npos) {
                break;
            }
            stop = nl;
        }
        if (start == 0) {
            return false;
        }
        if (budget == 0) {
            return true;
        }
        end = start;
    }
}

SearchAnswer search(fs::path const& dir, Query const& query, Viewer const& viewer,
                    std::size_t limit) {
    limit = std::clamp<std::size_t>(limit, 1, 500);
    std::optional<std::string> since_day, until_day;
    if (query.since) {
        since_day = day_name(*query.since);
    }
    if (query.until) {
        until_day = day_name(*query.until);
    }
    std::optional<std::string> needle;
    if (query.text) {
        needle = lower(*query.text);
    }
    std::map<std::uint64_t, std::string> task_authors;
    SearchAnswer answer;
    std::size_t size = 0;
    std::uint64_t budget = search_budget_bytes;
    bool stopped = false;
    // Every text the filter looks at is written in the line as it stands, so a line that does
    // not hold the word need not be parsed, unless it must be read for its time or for a
    // task's author, or the word holds what JSON escapes.
    bool prefilter =
        needle && !query.since && std::none_of(needle->begin(), needle->end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });

    // The order of steps matters: the time stop and the author map come before the query's other
    // filters, and hiding comes before the text filter.
    auto visit = [&](std::string_view raw) -> bool {
        if (prefilter && !contains_folded(raw, *needle) &&
            raw.find("\"task_start\"") == std::string_view::npos) {
            return false;
        }
        auto parsed = parse_object(raw);
        if (!parsed) {
            return false;
        }
        auto& line = *parsed;
        auto kind_v = string_at(line, "kind");
        if (!kind_v) {
            return false;
        }
        std::string kind(*kind_v);
        auto t = as_u64(line.if_contains("t")).value_or(0);
        // The walk ends only at a line more than 1,000 ms older than `since`, which leaves room
        // for lines slightly out of time order. With `since` 5000, a line at 3999 ends it, while
        // one at 4000 is just filtered out below. The sum is capped so that it cannot wrap to a
        // small number.
        if (query.since) {
            auto padded = t > std::numeric_limits<std::uint64_t>::max() - 1000
                              ? std::numeric_limits<std::uint64_t>::max()
                              : t + 1000;
            if (padded < *query.since) {
                stopped = true;
                return true;
            }
        }
        auto task = as_u64(line.if_contains("task"));
        // Noted before the filters below can drop the line, so a sealed or unwanted task_start
        // call still names its task's author.
        if (kind == "call" &&
            string_at(line, "tool") == std::optional<std::string_view>("task_start") && task) {
            task_authors.emplace(*task, std::string(string_at(line, "author").value_or("")));
        }
        if ((query.since && t < *query.since) || (query.until && t >= *query.until) ||
            kind.size() != 4) {
            return false;
        }
        if (kind == "call") {
            auto sealed = line.if_contains("sealed");
            if (sealed != nullptr && sealed->is_bool() && sealed->get_bool() &&
                !viewer.see_sealed) {
                return false;
            }
            if (string_at(line, "author") != std::optional<std::string_view>(viewer.author) &&
                !viewer.see_args) {
                // The digest goes too, being computed from the arguments. `erase` returns how many
                // members it removed, so the note appears only where there was something to hide;
                // a sealed call line, for example, holds neither.
                bool had = line.erase("args") + line.erase("digest") > 0;
                if (had) {
                    line["hidden"] = hidden_text;
                }
            }
        } else if (kind == "task") {
            // Stays false while the task's author is unknown, so argv and cwd are hidden in that
            // case as well.
            bool own = false;
            if (task) {
                auto known = task_authors.find(*task);
                if (known != task_authors.end()) {
                    line["author"] = known->second;
                    own = known->second == viewer.author;
                }
            }
            if (string_at(line, "event") == std::optional<std::string_view>("start") && !own &&
                !viewer.see_args) {
                bool had = line.erase("argv") + line.erase("cwd") > 0;
                if (had) {
                    line["hidden"] = hidden_text;
                }
            }
        } else {
            return false;
        }
        if (query.kind && kind != *query.kind) {
            return false;
        }
        if (query.tool && string_at(line, "tool") != std::optional<std::string_view>(*query.tool)) {
            return false;
        }
        if (query.task && task != query.task) {
            return false;
        }
        bool task_end =
            kind == "task" && string_at(line, "event") == std::optional<std::string_view>("end");
        // A task's end can be met before the call that names its author, so it passes here and is
        // judged after the walk.
        if (query.author && !task_end) {
            auto a = string_at(line, "author");
            if (!a || !a->starts_with(*query.author)) {
                return false;
            }
        }
        // Works on the line as it stands after hiding, so a word found only in hidden arguments
        // does not match. The spaces keep neighbouring fields from running together.
        if (needle) {
            std::string text;
            for (auto key : {"tool", "outcome", "cwd"}) {
                if (auto s = string_at(line, key)) {
                    text += *s;
                    text += ' ';
                }
            }
            if (auto a = line.if_contains("args")) {
                text += compact(*a);
                text += ' ';
            }
            if (auto argv = line.if_contains("argv"); argv != nullptr && argv->is_array()) {
                for (auto const& e : argv->get_array()) {
                    if (e.is_string()) {
                        text.append(e.get_string().data(), e.get_string().size());
                        text += ' ';
                    }
                }
            }
            if (lower(text).find(*needle) == std::string::npos) {
                return false;
            }
        }
        json::value event(std::move(line));
        std::size_t n = compact(event).size() + 1;
        // The first event is taken whatever its size, so one of 300,000 bytes is returned alone
        // instead of an empty answer.
        if (size + n > answer_bytes && !answer.events.empty()) {
            answer.more = true;
            stopped = true;
            return true;
        }
        size += n;
        answer.events.push_back(std::move(event));
        // Sets `more` without looking for a further match: it means the walk stopped early, not
        // that another event is known.
        if (answer.events.size() == limit) {
            answer.more = true;
            stopped = true;
            return true;
        }
        return false;
    };

    for (auto const& path : days_newest_first(dir)) {
        auto name = path.filename().native();
        auto day = name.substr(0, name.size() - 6);
        // Days run from newest to oldest, so one after `until` is passed over, while one before
        // `since` ends the loop. The day of `until` itself is read, and its later lines are
        // dropped by their time.
        if (until_day && day > *until_day) {
            continue;
        }
        if (since_day && day < *since_day) {
            break;
        }
        if (each_line_from_end(path, budget, visit)) {
            break;
        }
    }
    (void)stopped;
    if (budget == 0) {
        answer.more = true;
    }
    for (auto& e : answer.events) {
        auto& o = e.get_object();
        if (string_at(o, "kind") == std::optional<std::string_view>("task") &&
            !o.contains("author")) {
            if (auto task = as_u64(o.if_contains("task"))) {
                auto known = task_authors.find(*task);
                if (known != task_authors.end()) {
                    o["author"] = known->second;
                }
            }
        }
    }
    if (query.author) {
        // Removes the task ends let through above that turned out to be another author's, or whose
        // author was not found.
        std::erase_if(answer.events, [&](json::value const& e) {
            auto a = string_at(e.get_object(), "author");
            return !a || !a->starts_with(*query.author);
        });
    }
    std::reverse(answer.events.begin(), answer.events.end());
    return answer;
}

// Unlike `search`, a count of 0 gives nothing, the author must match whole and not by prefix, and
// no viewer rules apply, so callers get arguments as the journal holds them.
std::vector<json::value> tail(fs::path const& dir, std::size_t count, Filter const& filter) {
    count = std::min<std::size_t>(count, 1000);
    std::vector<json::value> out;
    if (count == 0) {
        return out;
    }
    // A filter that is not set matches every line; one that is set rejects a line lacking the
    // field, so an author filter leaves out task lines without an author.
    auto equal_text = [](json::object const& o, std::string_view key,
                         std::optional<std::string> const& want) {
        return !want || string_at(o, key) == std::optional<std::string_view>(*want);
    };
    auto visit = [&](std::string_view raw) -> bool {
        auto parsed = parse_object(raw);
        if (!parsed || !parsed->contains("kind")) {
            return false;
        }
        auto const& o = *parsed;
        if (!equal_text(o, "kind", filter.kind) || !equal_text(o, "tool", filter.tool) ||
            !equal_text(o, "author", filter.author)) {
            return false;
        }
        if (filter.task && as_u64(o.if_contains("task")) != filter.task) {
            return false;
        }
        out.emplace_back(std::move(*parsed));
        return out.size() >= count;
    };
    for (auto const& path : days_newest_first(dir)) {
        std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
        if (each_line_from_end(path, unlimited, visit)) {
            break;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace norvo_machine::journal
