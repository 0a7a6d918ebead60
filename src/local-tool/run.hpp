#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "exec/child.hpp"
#include "local-tool/call_error.hpp"
#include "local-tool/local_tool.hpp"
#include "local-tool/pin.hpp"
#include "local-tool/schema.hpp"

/// One run of a local tool: the arguments on standard input and in a file, the output capped,
/// the whole process group killed when the run ends however it ends.
namespace norvo_local_tool::run {

inline constexpr std::size_t chunk_bytes = 16384;
inline constexpr std::size_t stderr_shown_bytes = 1024;
inline constexpr std::chrono::seconds stdin_patience{5};
inline constexpr std::string_view args_variable = "NORVO_ARGS_FILE";

/// The bytes kept of one stream and whether any were dropped.
struct Capped {
    std::string bytes;
    bool truncated = false;
};

/// Owns one arguments file; dropping it deletes the file.
class ArgsFile {
public:
    /// Creates "args-{pid}-{n}.json" in `folder` (mode 0600, never over an existing file) holding
    /// `bytes`.
    static std::expected<ArgsFile, std::error_code> write(std::filesystem::path const& folder,
                                                          std::string_view bytes);

    /// Owns no file.
    ArgsFile() = default;

    ArgsFile(ArgsFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}

    ArgsFile& operator=(ArgsFile&&) = delete;

    ~ArgsFile() { remove(); }

    std::filesystem::path const& path() const { return path_; }

    /// Deletes the file now; errors are ignored.
    void remove();

private:
    explicit ArgsFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

/// Reads `stream` to its end, keeping at most `limit` bytes; nothing for no stream.
boost::asio::awaitable<std::expected<Capped, std::error_code>> capped(
    std::optional<norvo_exec::Stream> stream, std::uint64_t limit);

using Result = std::expected<registry::CallResult, RunError>;

/// A tool's input schema and its output schema (when it has one), compiled, or why they do not
/// compile.
struct Schemas {
    std::expected<schema::Validator, std::string> input;
    std::optional<std::expected<schema::Validator, std::string>> output;

    static Schemas of(LocalTool const& tool);
};

/// A run's arguments, checked and in their file, and the files it starts, proven.
struct Prepared {
    std::string bytes;
    ArgsFile file;
    pin::Opened files{};
};

/// Validates `args` against the input schema and gives their text, as the program reads it:
/// `written` (the text the caller sent, which `args` was read from) without its white space,
/// so every number reaches the program as it was written; without it, `args` written again.
std::expected<std::string, RunError> arguments(Schemas const& schemas,
                                               boost::json::value const& args,
                                               std::string_view written = {});

/// A JSON text without the white space between its tokens; `text` must be valid JSON.
std::string compact(std::string_view text);

/// Writes an arguments text to its file in `scratch`. With `arguments`, what a run does before
/// its program starts.
std::expected<Prepared, RunError> write(std::string bytes, std::filesystem::path const& scratch);

/// Runs the tool with its prepared arguments under its time-out and judges the answer;
/// `schemas` outlives the run. The program runs from the descriptor it was proven through (a
/// script's interpreter from its own, reading the script's sealed copy), and each argument
/// naming a pinned file is handed over as that file's sealed copy: what runs is what was
/// hashed, whatever is renamed over the paths meanwhile.
boost::asio::awaitable<Result> run(LocalTool const& tool, Schemas const& schemas,
                                   Prepared prepared);

}  // namespace norvo_local_tool::run
