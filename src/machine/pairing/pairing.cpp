#include "machine/pairing/pairing.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/white_space.hpp"
#include "machine/config/transaction.hpp"
#include "observe/log.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::pairing {

namespace sys = norvo_platform::sys;

namespace {

constexpr std::string_view log_target = "norvo_machine::pairing";

std::string untrusted_text(std::filesystem::path const& path) {
    return fmt::format(
        "{} can be changed by another user, so it pairs nobody; make it yours and run `chmod 600 "
        "{}`",
        path.string(), path.string());
}

bool trusted(struct stat const& st) {
    return st.st_uid == sys::geteuid() && (st.st_mode & 022) == 0;
}

enum class ReadKind { ok, missing, untrusted, failed };

struct Read {
    ReadKind kind = ReadKind::ok;
    std::string text{};
    std::string error{};
};

// Reads the file through one descriptor, so that the trust check and the content agree.
Read read_file(std::filesystem::path const& path) {
    auto opened = norvo_platform::open_regular_file(path, norvo_platform::AtLink::refuse);
    if (!opened) {
        return {.kind = ReadKind::failed, .error = opened.error().message()};
    }
    if (!*opened) {
        return {.kind = ReadKind::missing};
    }
    if (!trusted((*opened)->st)) {
        return {.kind = ReadKind::untrusted, .error = untrusted_text(path)};
    }
    auto text = sys::read_all((*opened)->fd.get());
    if (!text) {
        return {.kind = ReadKind::failed,
                .error = norvo_platform::ReadError{path, text.error().code}.message()};
    }
    return {.kind = ReadKind::ok, .text = std::move(*text)};
}

std::string content(std::vector<std::string> const& lines) {
    std::string out;
    for (auto const& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Reads the lines under the lock: missing is empty, anything else that fails is an error.
PairingResult<std::vector<std::string>> locked_lines(std::filesystem::path const& path) {
    auto read = read_file(path);
    switch (read.kind) {
        case ReadKind::missing:
            return std::vector<std::string>{};
        case ReadKind::ok:
            return split_lines(read.text);
        default:
            return std::unexpected(PairingError{std::move(read.error)});
    }
}

PairingResult<norvo_lifecycle::InstanceLock> lock(std::filesystem::path const& folder) {
    if (auto made = sys::mkdir_all(folder, 0700); !made) {
        return std::unexpected(PairingError{made.error().message()});
    }
    auto held = config::acquire_config_lock(folder);
    if (!held) {
        return std::unexpected(PairingError{held.error().text});
    }
    return std::move(*held);
}

}  // namespace

PairingResult<bool> add(std::filesystem::path const& folder, std::string_view key,
                        std::string_view note) {
    auto decoded = norvo_base::unb64(key);
    if (!decoded) {
        return std::unexpected(PairingError{"bad key: not base64url"});
    }
    if (decoded->size() != 32) {
        return std::unexpected(PairingError{
            "bad key: a client's key is 43 characters of base64url, as the client shows it"});
    }
    std::string one_line(note);
    for (auto& c : one_line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    auto held = NORVO_TRY(lock(folder));
    auto const path = folder / file_name;
    auto lines = NORVO_TRY(locked_lines(path));
    for (auto const& line : lines) {
        if (first_word(line) == key) {
            return false;
        }
    }
    lines.push_back(fmt::format("{} {}", key, one_line));
    if (auto written = config::write_private(folder, file_name, content(lines)); !written) {
        return std::unexpected(PairingError{written.error().text});
    }
    return true;
}

PairingResult<bool> remove(std::filesystem::path const& folder, std::string_view key) {
    auto const path = folder / file_name;
    if (!sys::lstat(path)) {
        return false;
    }
    auto held = NORVO_TRY(lock(folder));
    auto lines = NORVO_TRY(locked_lines(path));
    std::vector<std::string> kept;
    for (auto& line : lines) {
        if (first_word(line) != key) {
            kept.push_back(std::move(line));
        }
    }
    if (kept.size() == lines.size()) {
        return false;
    }
    if (auto written = config::write_private(folder, file_name, content(kept)); !written) {
        return std::unexpected(PairingError{written.error().text});
    }
    return true;
}

std::vector<Entry> list(std::filesystem::path const& folder) {
    auto read = read_file(folder / file_name);
    if (read.kind == ReadKind::untrusted) {
        NORVO_WARN(log_target, "clients.allow not trusted", {"reason", read.error});
    }
    if (read.kind != ReadKind::ok) {
        return {};
    }
    return entries(read.text);
}

PairingResult<std::vector<Entry>> listed(std::filesystem::path const& folder) {
    auto read = read_file(folder / file_name);
    if (read.kind == ReadKind::missing) {
        return std::vector<Entry>{};
    }
    if (read.kind != ReadKind::ok) {
        return std::unexpected(PairingError{std::move(read.error)});
    }
    return entries(read.text);
}

bool is_paired(std::filesystem::path const& folder, std::span<std::byte const, 32> key) {
    auto const text = norvo_base::b64(key);
    for (auto const& entry : list(folder)) {
        if (entry.key == text) {
            return true;
        }
    }
    return false;
}

}  // namespace norvo_machine::pairing
