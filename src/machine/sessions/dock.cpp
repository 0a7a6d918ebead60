/*
 * Turns the text log of agent dock runs into session rows, pairing an "open" line with the later
 * "exit" line that carries the same id. `rows` reads the end of the log, cuts a partial first line
 * and hands the text to `parse`, which walks it once from top to bottom. A map from run id to row
 * index holds the runs still open, so a later line can complete a row already added.
 */
#include "machine/sessions/dock.hpp"

#include <charconv>
#include <filesystem>
#include <map>

#include "base/utf8.hpp"
#include "machine/sessions/files.hpp"

namespace norvo_machine::sessions::dock {

namespace {

constexpr std::size_t window = 4'194'304;

// The whole text must be a number: "+12" gives 12, while "", "12x" and a value too large for 64
// bits give nothing. The plus is removed by hand because `from_chars` does not accept one.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// The first field that starts with `key`, up to the next space.
std::optional<std::string_view> field(std::string_view fields, std::string_view key) {
    while (!fields.empty()) {
        auto sp = fields.find(' ');
        auto f = fields.substr(0, sp);
        if (f.starts_with(key)) {
            return f.substr(key.size());
        }
        if (sp == std::string_view::npos) {
            break;
        }
        fields.remove_prefix(sp + 1);
    }
    return std::nullopt;
}

}  // namespace

std::vector<norvo_wire::SessionFile> parse(std::string_view raw, std::string_view log_path) {
    auto text = norvo_base::utf8::lossy(raw);
    std::vector<norvo_wire::SessionFile> rows;
    std::map<std::uint64_t, std::size_t> open;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        auto first = line.find(' ');
        if (first == std::string_view::npos) {
            continue;
        }
        auto second = line.find(' ', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        auto time = number(line.substr(0, first));
        if (!time) {
            continue;
        }
        auto event = line.substr(first + 1, second - first - 1);
        // Keeps the space before the first field, so the search for " cwd=" also matches there.
        // For "5000 open id=7 cwd=/my app", `first` is 4 and `second` is 9, which gives the event
        // "open" and the rest " id=7 cwd=/my app".
        auto after_event = line.substr(first + 1 + event.size());
        auto fields = line.substr(second + 1);
        auto id_text = field(fields, "id=");
        auto id = id_text ? number(*id_text) : std::nullopt;
        if (!id) {
            continue;
        }
        if (event == "open") {
            // Ids must rise while runs are open, and the sorted map has the highest one last. With
            // 3 and 5 open, a new 5 or 4 marks both rows "lost" and starts afresh; a new 6 leaves
            // them open.
            if (!open.empty() && open.rbegin()->first >= *id) {
                for (auto const& [_, index] : open) {
                    rows[index].dock->exit = "lost";
                }
                open.clear();
            }
            auto agent = field(fields, "agent=");
            std::optional<std::string> cwd;
            // The folder runs to the end of the line, so a path with spaces stays whole; `field`
            // would cut it at the first space.
            if (auto at = after_event.find(" cwd="); at != std::string_view::npos) {
                cwd = std::string(after_event.substr(at + 5));
            }
            auto stamp = std::to_string(*time) + "-" + std::to_string(*id);
            rows.push_back(norvo_wire::SessionFile{
                .vendor = agent && !agent->empty() ? std::string(*agent) : "unknown",
                .path = std::string(log_path) + "#" + stamp,
                .session = "dock-" + stamp,
                .cwd = std::move(cwd),
                .modified = *time / 1000,
                .size = 0,
                .kept = false,
                .gone = false,
                .dock = norvo_wire::DockRun{.started = *time},
            });
            // Stores an index because a later `push_back` may move the rows and would leave a
            // pointer dangling.
            open[*id] = rows.size() - 1;
        } else if (event == "exit") {
            auto it = open.find(*id);
            // No open run has this id: its "open" line may lie before the text that was read, or
            // the run has already ended or been marked lost.
            if (it == open.end()) {
                continue;
            }
            auto& row = rows[it->second];
            open.erase(it);
            row.modified = *time / 1000;
            row.dock->ended = *time;
            if (auto code = field(fields, "code=")) {
                row.dock->exit = std::string(*code);
            }
        }
    }
    return rows;
}

std::vector<norvo_wire::SessionFile> rows(std::filesystem::path const& path) {
    auto tail = read_tail(path, window);
    if (!tail) {
        return {};
    }
    std::string_view text = tail->bytes;
    if (tail->trimmed) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            return {};
        }
        text.remove_prefix(nl + 1);
    }
    return parse(text, norvo_base::utf8::lossy(path.native()));
}

}  // namespace norvo_machine::sessions::dock
