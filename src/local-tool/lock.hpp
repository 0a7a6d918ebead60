#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/error.hpp"
#include "local-tool/local_tool.hpp"
#include "local-tool/lock_key.hpp"
#include "local-tool/pin.hpp"

/// capabilities.lock: the owner's approvals, one sealed entry per tool.
namespace norvo_local_tool::lock {

struct Entry {
    std::string manifest;
    std::string alias;
    std::string name;
    std::string definition;                    // lower-case hex of the definition hash
    std::map<std::string, std::string> files;  // real path to lower-case hex SHA-256
    std::string mac;                           // HMAC-SHA256 of signed_bytes, hex

    /// The canonical form of {v: 1, manifest, alias, name, definition, files}.
    std::string signed_bytes() const;

    bool operator==(Entry const&) const = default;
};

enum class ChangedKind {
    not_approved,
    does_not_verify,
    definition,
    file_changed,
    file_new,
    file_gone
};

/// Why an entry does not approve a tool as it is now.
struct Changed {
    ChangedKind kind;
    std::string path{};  // for the three file reasons

    /// "not approved yet", "the approval does not verify: the lock was edited outside norvo",
    /// "the definition changed since it was approved", "{} changed since it was approved",
    /// "{} is new since the approval", "{} is gone since the approval".
    std::string message() const;

    bool operator==(Changed const&) const = default;
};

struct Lock {
    std::uint32_t schema_version = 1;
    std::map<std::string, Entry> entries{};

    /// Reads the file's bytes strictly ("struct Lock", "struct Entry"); the message carries its
    /// place in the text.
    static norvo_json::Result<Lock> from_slice(std::string_view bytes);

    /// The canonical text of {entries, schema_version}.
    std::string to_vec() const;

    /// Records the sealed approval of `tool` with `pins`, replacing an earlier one.
    void approve(LocalTool const& tool, pin::Pins const& pins, LockKey const& key);

    /// Nothing when the entry of the tool's name approves it with these pins, else why not.
    std::optional<Changed> check(LocalTool const& tool, pin::Pins const& pins,
                                 LockKey const& key) const;

    /// The part of `check` that looks at the pinned files alone, for a tool whose entry and
    /// definition this lock has already passed with the same key.
    std::optional<Changed> check_files(LocalTool const& tool, pin::Pins const& pins) const;

    /// Removes the entry under `name`; whether there was one.
    bool remove(std::string_view name);

    bool operator==(Lock const&) const = default;
};

}  // namespace norvo_local_tool::lock
