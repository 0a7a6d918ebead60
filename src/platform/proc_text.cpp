/*
 * Turns the text of /proc files and os-release into plain structs without touching the file
 * system. The parsers of line-based files pass a lambda to each_line, cut the line with fields and
 * convert with number; a return inside the lambda drops that line alone. The pieces are views into
 * the caller's text, so whatever outlives the call is copied into strings or numbers. Unusable
 * input shows up as an empty optional, an absent field or a missing entry.
 */
#include "platform/proc_text.hpp"

#include <charconv>

namespace norvo_platform::proc {

namespace {

// Accepts the text only when all of it is one number in T's range: "12" converts, while "12kB", ""
// and an overflowing value give nothing.
template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

/// Splits on runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// Calls f on each line without its newline, including a last line that has none. A final newline
// does not produce an extra empty line, so "a\nb\n" gives "a" and "b".
template <class F>
void each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
}

/// Undoes the kernel's octal escapes of mount fields (a space is "\040").
std::string unescape_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto oct = [](char c) { return c >= '0' && c <= '7'; };
        // The bound keeps all three digits inside the text. A backslash without three octal digits
        // after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
                int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
                // Three octal digits reach 511, but a byte ends at 255: "\040" is 0*64 + 4*8 + 0 =
                // 32, a space, while "\400" would be 256 and stays literal.
                if (v < 256) {
                    out.push_back(static_cast<char>(v));
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::optional<StatLine> parse_stat(std::string_view text) {
    // The name may itself hold parentheses and spaces, so the outermost pair bounds it: in "7 (a)
    // b) S 1" the name is "a) b".
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    StatLine out;
    out.comm = std::string(text.substr(open + 1, close - open - 1));
    // Field n of the file is rest[n - 3], which puts the parent pid (4) at index 1 and the start
    // time (22) at index 19. At least 20 fields are therefore needed before indexing.
    auto rest = fields(text.substr(close + 1));
    // After the name: state(3) ppid(4) ... starttime(22), so rest[0] is field 3.
    if (rest.size() < 20 || rest[0].size() != 1) {
        return std::nullopt;
    }
    auto ppid = number<std::uint32_t>(rest[1]);
    auto start = number<std::uint64_t>(rest[19]);
    if (!ppid || !start) {
        return std::nullopt;
    }
    out.state = rest[0][0];
    out.ppid = *ppid;
    out.start_ticks = *start;
    return out;
}

std::optional<Uids> parse_status_uids(std::string_view text) {
    std::optional<Uids> out;
    each_line(text, [&](std::string_view line) {
        // The first line that parses wins. A malformed one leaves out empty, so a later line can
        // still fill it.
        if (out || !line.starts_with("Uid:")) {
            return;
        }
        auto f = fields(line.substr(4));
        if (f.size() < 3) {
            return;
        }
        auto r = number<uid_t>(f[0]);
        auto e = number<uid_t>(f[1]);
        auto s = number<uid_t>(f[2]);
        if (r && e && s) {
            out = Uids{*r, *e, *s};
        }
    });
    return out;
}

std::vector<std::string> split_cmdline(std::string_view bytes) {
    std::vector<std::string> out;
    // Just one NUL is dropped, so empty arguments survive: "a\0\0b\0" gives "a", "" and "b", and
    // "a\0\0" gives "a" and "".
    if (!bytes.empty() && bytes.back() == '\0') {
        bytes.remove_suffix(1);
    }
    if (bytes.empty()) {
        return out;
    }
    for (;;) {
        auto nul = bytes.find('\0');
        out.emplace_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(nul + 1);
    }
    return out;
}

std::optional<std::string> os_release_pretty_name(std::string_view text) {
    std::optional<std::string> out;
    each_line(text, [&](std::string_view line) {
        if (!line.starts_with("PRETTY_NAME=")) {
            return;
        }
        auto v = line.substr(12);
        while (!v.empty() && (is_space(v.back()) || v.back() == '\r')) {
            v.remove_suffix(1);
        }
        std::string value;
        // Quotes come off only as a matching pair. The size test stops a lone quote character from
        // counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            char q = v.front();
            v = v.substr(1, v.size() - 2);
            for (std::size_t i = 0; i < v.size(); ++i) {
                // A backslash escapes only between double quotes: it is dropped and the next
                // character is kept, so "a\"b" in double quotes yields a"b. Between single quotes
                // it is an ordinary character.
                if (q == '"' && v[i] == '\\' && i + 1 < v.size()) {
                    ++i;
                }
                value.push_back(v[i]);
            }
        } else {
            value = std::string(v);
        }
        out = std::move(value);  // a later assignment wins, as in a shell
    });
    // Checked after the last line, so a later empty assignment also cancels an earlier name.
    if (out && out->empty()) {
        return std::nullopt;
    }
    return out;
}

std::optional<MemInfo> parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available;
    each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        auto key = line.substr(0, colon);
        if (key != "MemTotal" && key != "MemAvailable") {
            return;
        }
        auto f = fields(line.substr(colon + 1));
        if (f.empty()) {
            return;
        }
        auto kb = number<std::uint64_t>(f[0]);
        // The unit decides the scale: "16 kB" becomes 16384, and a number without that unit is
        // taken as bytes. The limit is tested before multiplying, so a product that would wrap is
        // dropped.
        std::uint64_t scale = (f.size() >= 2 && f[1] == "kB") ? 1024 : 1;
        if (!kb || *kb > UINT64_MAX / scale) {
            return;
        }
        (key == "MemTotal" ? total : available) = *kb * scale;
    });
    // Half an answer is none: both figures must have been read.
    if (!total || !available) {
        return std::nullopt;
    }
    return MemInfo{*total, *available};
}

CpuStat parse_proc_stat(std::string_view text) {
    CpuStat out;
    each_line(text, [&](std::string_view line) {
        auto f = fields(line);
        if (f.empty()) {
            return;
        }
        if (f[0] == "btime" && f.size() >= 2) {
            out.btime = number<std::uint64_t>(f[1]);
            return;
        }
        if (!f[0].starts_with("cpu")) {
            return;
        }
        bool all = f[0] == "cpu";
        // What follows "cpu" must be a number, so "cpu0" passes and "cpufoo" does not.
        if (!all && !number<unsigned>(f[0].substr(3))) {
            return;
        }
        // user nice system idle iowait irq softirq steal; guest time is inside user already.
        if (f.size() < 5) {
            return;
        }
        // Summed in a local, so a bad or overflowing counter discards the whole line rather than
        // leaving a partial sum in the result.
        CpuTimes t;
        for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
            auto v = number<std::uint64_t>(f[i]);
            if (!v) {
                return;
            }
            if (t.total > UINT64_MAX - *v) {
                return;
            }
            t.total += *v;
            // Columns 4 and 5 are idle and iowait. For "cpu 10 0 5 80 5 0 0 0" the total is 100
            // and idle is 85.
            if (i == 4 || i == 5) {
                t.idle += *v;
            }
        }
        if (all) {
            out.all = t;
        } else {
            out.cpus.push_back(t);
        }
    });
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    each_line(text, [&](std::string_view line) {
        auto f = fields(line);
        // id parent major:minor root mount-point options [optional...] - fstype source super
        std::size_t dash = 0;
        // The optional fields vary in number, so the separator has to be searched for. It cannot
        // come before index 6, which leaves 0 free to mean "not found" and guarantees that f[2] to
        // f[5] exist once it is found.
        for (std::size_t i = 6; i < f.size(); ++i) {
            if (f[i] == "-") {
                dash = i;
                break;
            }
        }
        if (dash == 0 || dash + 1 >= f.size()) {
            return;
        }
        auto colon = f[2].find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        auto major = number<unsigned>(f[2].substr(0, colon));
        auto minor = number<unsigned>(f[2].substr(colon + 1));
        if (!major || !minor) {
            return;
        }
        MountEntry e;
        e.major = *major;
        e.minor = *minor;
        e.root = unescape_octal(f[3]);
        e.mount_point = unescape_octal(f[4]);
        // Options are compared whole, one between commas at a time, so "errors=remount-ro" does
        // not count as "ro".
        for (auto opts = f[5];;) {
            auto comma = opts.find(',');
            if (opts.substr(0, comma) == "ro") {
                e.read_only = true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            opts.remove_prefix(comma + 1);
        }
        e.fstype = unescape_octal(f[dash + 1]);
        // A line may end after the file system type; the source is then empty and the entry is
        // still kept.
        e.source = dash + 2 < f.size() ? unescape_octal(f[dash + 2]) : std::string();
        out.push_back(std::move(e));
    });
    return out;
}

}  // namespace norvo_platform::proc
