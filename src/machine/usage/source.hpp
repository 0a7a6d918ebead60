#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usage/event.hpp"

namespace norvo_machine::usage {

/// How a usage source's files are written, as the agent catalogue says.
enum class LogKind { json_lines, json_file, sqlite };

/// Which reader reads a source's files.
enum class ReaderKind { claude_code, codex, qwen_code, cline, opencode, goose };

/// The reader for a catalogue format name and kind, or nothing when none reads it.
std::optional<ReaderKind> reader_kind(std::string_view format, LogKind kind);

/// Whether a file name matches a source's patterns; nothing when a pattern is invalid.
using Includes = std::function<std::optional<bool>(std::string_view name)>;

/// One readable usage source on this machine.
struct Source {
    norvo_usage::AgentId agent;
    norvo_usage::SourceId id;
    std::vector<std::filesystem::path> roots{};
    std::vector<std::filesystem::path> named_files{};
    std::string name{};
    Includes includes{};
    ReaderKind reader = ReaderKind::claude_code;
};

}  // namespace norvo_machine::usage
