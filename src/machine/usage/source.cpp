/*
 * Turns a catalogue format name and log kind into a reader by searching a small constant table.
 */
#include "machine/usage/source.hpp"

namespace norvo_machine::usage {

std::optional<ReaderKind> reader_kind(std::string_view format, LogKind kind) {
    struct Row {
        std::string_view format;
        LogKind kind;
        ReaderKind reader;
    };

    // Format names are unique here, so row order does not matter; a ReaderKind without a row is
    // never returned.
    static constexpr Row rows[] = {
        {"claude-code.transcript", LogKind::json_lines, ReaderKind::claude_code},
        {"codex.rollout", LogKind::json_lines, ReaderKind::codex},
        {"qwen-code.chat", LogKind::json_lines, ReaderKind::qwen_code},
        {"cline.session", LogKind::json_file, ReaderKind::cline},
        {"opencode.db", LogKind::sqlite, ReaderKind::opencode},
        {"goose.db", LogKind::sqlite, ReaderKind::goose},
    };
    for (auto const& r : rows) {
        // Both must match exactly: "codex.rollout" with LogKind::sqlite gives nothing, although
        // the name is listed.
        if (r.format == format && r.kind == kind) {
            return r.reader;
        }
    }
    return std::nullopt;
}

}  // namespace norvo_machine::usage
