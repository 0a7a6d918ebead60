#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"
#include "wire/dock_run.hpp"

namespace norvo_wire {

/// One coding agent's session file, as the session feed reports it.
struct SessionFile {
    /// The agent id of the root the file was found under ("claude-code", "codex", ...).
    std::string vendor{};
    std::string path{};
    /// The file name without its last extension.
    std::string session{};
    std::optional<std::string> cwd{};
    /// The last change, in whole seconds since the Unix epoch.
    std::uint64_t modified = 0;
    /// In bytes.
    std::uint64_t size = 0;
    /// The machine keeps a hard link to the file in its kept folder.
    bool kept = false;
    /// Only the kept link is left; always comes with `kept`.
    bool gone = false;
    std::optional<DockRun> dock{};

    bool operator==(SessionFile const&) const = default;
};

void describe(std::string& out, SessionFile const& v);

}  // namespace norvo_wire

/// Keys in order: vendor, path, session, cwd (left out when none), modified, size, kept, gone
/// (both always written; a missing gone reads as false, null refuses), dock (left out when
/// none). Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::SessionFile> {
    static Result<norvo_wire::SessionFile> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::SessionFile const& v);
};
