/*
 * Changes ceiling.json while keeping the members it does not deal with. `apply` merges a patch
 * into the file and `migrate` rewrites the older risk keys as off lists; both hold the config lock
 * from before the read until after the write, so two changes cannot overwrite each other.
 * `patched` does its work on text alone: it parses, checks, edits, checks again and returns the
 * new text with the ceiling and app policy read from it. `apply` passes those on to the running
 * program only once the new file is in place.
 */
#include "machine/ceiling/ceiling_change.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "json/writer.hpp"
#include "machine/config/environment.hpp"
#include "machine/config/transaction.hpp"
#include "platform/os_error.hpp"
#include "platform/own_file.hpp"

namespace norvo_machine::ceiling {

namespace {

namespace sys = norvo_platform::sys;
using norvo_tools::gate::Ceiling;
using norvo_tools::gate::CeilingFile;

// The code point starting at `i`, and its length; the text is known to be UTF-8 (it came from
// a JSON string). A stray byte counts as itself.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // A sequence that would run past the end gives back its first byte alone, so nothing is read
    // outside the text and the caller still moves on by one.
    if (i + len > s.size() || len == 1) {
        return {c, 1};
    }
    // Keeps the payload bits of the first byte. For the bytes e2 82 ac, len is 3 and the mask
    // 0x0f, so cp starts as 0x2; the loop makes it 0x82 and then 0x20ac.
    char32_t cp = c & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    return {cp, len};
}

// Takes code points, not bytes: the bytes 0x80 to 0x9f also occur inside ordinary multi-byte
// characters, where they are no control characters.
bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// The entry quoted with escapes: \" \\ \t \r \n \0, and \u{..} for other control characters.
std::string quoted_entry(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = decode(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (is_control(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // Copies the original bytes of the character, so text outside ASCII stays
                    // readable.
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::expected<boost::json::object, ApplyError> parse_file(std::filesystem::path const& path,
                                                          std::string_view text) {
    auto v = norvo_json::parse(text);
    if (!v) {
        return std::unexpected(ApplyError::bad_file(path, v.error().message()));
    }
    if (!v->is_object()) {
        return std::unexpected(ApplyError::bad_file(path, "not a JSON object"));
    }
    return std::move(v->get_object());
}

// The file's text, or none when it does not exist.
std::expected<std::optional<std::string>, ApplyError> read_text(std::filesystem::path const& path) {
    auto text = norvo_platform::read_regular_file(path);
    if (!text) {
        auto const& e = text.error();
        // The error names the file once.
        return std::unexpected(
            ApplyError::access(path, e.not_regular() ? std::string("is not a regular file")
                                                     : norvo_platform::os_error_text(e.code)));
    }
    return std::move(*text);
}

// The writer's text already begins with the file's name; the error names it once.
ApplyError write_error(std::filesystem::path const& path, config::IoError const& e) {
    std::string_view text = e.message();
    auto const named = path.string() + ": ";
    if (text.starts_with(named)) {
        text.remove_prefix(named.size());
    }
    return ApplyError::access(path, std::string(text));
}

// The returned object is the lock, so a caller has to keep it in a variable until its write is
// done. `path` only names the file in the error.
std::expected<norvo_lifecycle::InstanceLock, ApplyError> lock(std::filesystem::path const& folder,
                                                              std::filesystem::path const& path) {
    auto held = config::acquire_config_lock(folder);
    if (!held) {
        return std::unexpected(ApplyError::access(path, held.error().message()));
    }
    return std::move(*held);
}

}  // namespace

// Trims the entries, drops repeats and keeps the order of first appearance; the first bad entry
// ends the check. The limit on entries applies to the list as given, before repeats are dropped.
std::expected<std::vector<std::string>, std::string> check_allow(
    std::vector<std::string> const& allow) {
    if (allow.size() > max_allow_entries) {
        return std::unexpected(
            fmt::format("apps.allow: {} entries, at most {}", allow.size(), max_allow_entries));
    }
    std::vector<std::string> kept;
    for (auto const& raw : allow) {
        auto entry = config::trim(raw);
        if (entry.empty()) {
            return std::unexpected("apps.allow: an entry is empty");
        }
        // Counts code points, so a three-byte character uses up one of the allowed characters and
        // not three.
        std::size_t chars = 0;
        bool control = false;
        for (std::size_t i = 0; i < entry.size();) {
            auto [cp, len] = decode(entry, i);
            control = control || is_control(cp);
            ++chars;
            i += len;
        }
        // Tested before control characters, so an overlong entry is reported without being quoted
        // in full.
        if (chars > max_allow_entry_chars) {
            return std::unexpected(fmt::format("apps.allow: an entry is longer than {} characters",
                                               max_allow_entry_chars));
        }
        if (control) {
            return std::unexpected(
                fmt::format("apps.allow: {} has a control character", quoted_entry(entry)));
        }
        // Compares trimmed text, so `a` and ` a ` leave one entry.
        if (std::find(kept.begin(), kept.end(), entry) == kept.end()) {
            kept.emplace_back(entry);
        }
    }
    // A `*` makes the other entries pointless: `a`, `*` becomes `*` alone. This comes after the
    // loop, so a bad entry next to a `*` is still refused.
    if (std::find(kept.begin(), kept.end(), "*") != kept.end()) {
        return std::vector<std::string>{"*"};
    }
    return kept;
}

// Reads both the ceiling and the app policy, so a fault in either one makes the file bad. Without
// an `apps` member the policy stays empty.
std::expected<Halves, ApplyError> check_halves(std::filesystem::path const& path,
                                               boost::json::value const& file) {
    auto read = CeilingFile::read(file);
    if (!read) {
        auto const& e = read.error();
        return std::unexpected(
            ApplyError::bad_file(path, e.path.empty() ? e.text : e.path + ": " + e.text));
    }
    Halves halves{.ceiling = Ceiling::from(*read)};
    if (auto const* apps = file.is_object() ? file.get_object().if_contains("apps") : nullptr) {
        auto policy = AppsPolicy::read(*apps);
        if (!policy) {
            auto const& e = policy.error();
            return std::unexpected(ApplyError::bad_file(
                path, "apps: " + (e.path.empty() ? e.text : e.path + ": " + e.text)));
        }
        halves.apps_policy = std::move(*policy);
    }
    return halves;
}

// All four keys go before the new ones are written, so old and new forms cannot stand side by side
// in the file. `off` is written even when nothing is off, `unpaired_off` only when the ceiling has
// one.
void write_off(boost::json::object& file, Ceiling const& ceiling) {
    auto form = CeilingFile::from(ceiling);
    for (auto const* key : {"risks", "unpaired_risks", "off", "unpaired_off"}) {
        file.erase(key);
    }
    file["off"] = off_list(form.off.value_or(norvo_tools::RiskSet{}));
    if (form.unpaired_off) {
        file["unpaired_off"] = off_list(*form.unpaired_off);
    }
}

// Sorted keys and a closing newline make the text depend on the content alone, not on the order in
// which members were added.
std::string sorted_pretty(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    norvo_json::write_sorted(w, v);
    out += '\n';
    return out;
}

// No text means that the file does not exist, and the patch then starts from an empty object. Text
// that is present but empty still goes through the parser.
std::expected<PatchedText, ApplyError> patched(std::filesystem::path const& path,
                                               std::optional<std::string_view> text,
                                               Patch const& patch) {
    boost::json::object file;
    if (text) {
        file = NORVO_TRY(parse_file(path, *text));
    }
    // A file that does not read now is never patched.
    auto before = NORVO_TRY(check_halves(path, file));
    if (patch.risks) {
        // A copy of the current ceiling with only `allowed` replaced, so its other settings are
        // written back as they were.
        auto ceiling = before.ceiling;
        ceiling.allowed = *patch.risks;
        write_off(file, ceiling);
    }
    if (patch.apps) {
        auto allow = check_allow(patch.apps->allow);
        if (!allow) {
            return std::unexpected(ApplyError::rejected(std::move(allow).error()));
        }
        if (!file.contains("apps")) {
            file["apps"] = boost::json::object{};
        }
        // The object check is needed because `get_object` below requires one.
        auto& apps = file["apps"];
        if (!apps.is_object()) {
            return std::unexpected(ApplyError::bad_file(path, "`apps` is not an object"));
        }
        boost::json::array list;
        for (auto const& entry : *allow) {
            list.emplace_back(entry);
        }
        // Replaces `allow` only; `deny` and other members of `apps` stay.
        apps.get_object()["allow"] = std::move(list);
    }
    // The changed file is read back like any other, so a patch whose result would not read is
    // never written. The halves returned are therefore those of the new text, not of the patch.
    boost::json::value changed(std::move(file));
    auto after = NORVO_TRY(check_halves(path, changed));
    return PatchedText{sorted_pretty(changed), std::move(after)};
}

std::expected<Applied, ApplyError> apply(std::filesystem::path const& folder, CeilingReload& reload,
                                         Patch const& patch, config::Faults& faults) {
    auto const path = folder / ceiling_json;
    // `held` is not used again, but it has to live to the end of the function to keep the lock
    // over the read and the write.
    auto held = NORVO_TRY(lock(folder, path));
    auto text = NORVO_TRY(read_text(path));
    auto next = NORVO_TRY(
        patched(path, text ? std::optional<std::string_view>(*text) : std::nullopt, patch));
    std::string not_durable;
    if (auto w = config::write_private(folder, ceiling_json, next.text, faults); !w) {
        // Not in place means that the old file still counts, so the change fails here and the
        // running ceiling is left alone.
        if (!w.error().in_place) {
            return std::unexpected(write_error(path, w.error()));
        }
        // The new file is in place but may not survive a crash. The change goes on, and the caller
        // learns of it through `not_durable`.
        not_durable = w.error().message();
    }
    // Comes after the write, so a failed write never leaves the program on a ceiling that the file
    // lacks. It also has to come before the halves are moved into the result below.
    bool changed = reload.reload_ceiling(next.halves.ceiling, next.halves.apps_policy);
    return Applied{.ceiling = std::move(next.halves.ceiling),
                   .apps_policy = std::move(next.halves.apps_policy),
                   .changed = changed,
                   .not_durable = std::move(not_durable)};
}

std::expected<bool, ApplyError> migrate(std::filesystem::path const& folder) {
    auto const path = folder / ceiling_json;
    auto held = NORVO_TRY(lock(folder, path));
    auto text = NORVO_TRY(read_text(path));
    if (!text) {
        return false;
    }
    auto file = NORVO_TRY(parse_file(path, *text));
    // Only the older keys call for a rewrite. After a migration they are gone, so running it again
    // returns false and writes nothing.
    if (!file.contains("risks") && !file.contains("unpaired_risks")) {
        return false;
    }
    // The ceiling must be read before `write_off`, which erases the very keys it is read from.
    auto halves = NORVO_TRY(check_halves(path, file));
    write_off(file, halves.ceiling);
    // A folder flush that failed after the rename leaves the current form in place: migrated.
    if (auto w = config::write_private(folder, ceiling_json, sorted_pretty(file)); !w) {
        if (!w.error().in_place) {
            return std::unexpected(write_error(path, w.error()));
        }
    }
    return true;
}

}  // namespace norvo_machine::ceiling
