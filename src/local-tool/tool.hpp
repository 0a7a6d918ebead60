#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "local-tool/local_tool.hpp"
#include "local-tool/manifest.hpp"

/// Loading the capabilities folder: every manifest checked and compiled into local tools, and
/// everything that cannot be offered returned as a refusal with its reason.
namespace norvo_local_tool::tool {

inline constexpr std::size_t max_name_bytes = 64;

enum class LoadErrorKind {
    read,
    not_manifest,
    version,
    alias,
    bad_name,
    built_in,
    twice,
    no_argv,
    shell,
    agent,
    code_flag,
    placeholder,
    outside,
    range,
    schema,
};

/// Why a folder, a file or a tool is not offered.
struct LoadError {
    LoadErrorKind kind;
    std::string subject{};  // the path, tool name or alias the text starts with
    std::string detail{};   // the second placeholder: reason, stem, element, field, ...
    std::string extra{};    // the third: a maximum or a schema message
    std::uint64_t number = 0;

    std::string message() const;
};

struct Refused {
    std::filesystem::path file;
    std::optional<std::string> tool;
    LoadError error;
};

struct LoadContext {
    std::filesystem::path const& dir;
    std::filesystem::path const& home;
    std::set<std::string> const& reserved;
};

struct Loaded {
    std::vector<LocalTool> tools;
    std::vector<Refused> refused;
};

/// Loads every manifest of the folder; a missing folder loads nothing.
Loaded load_dir(LoadContext const& ctx);

/// Loads one manifest whose text has been read.
Loaded load_manifest(LoadContext const& ctx, std::filesystem::path const& path,
                     std::string_view text);

/// 1 to 64 bytes: a lowercase letter, then lowercase letters, digits or _.
bool valid_name(std::string_view name);

/// "~/x" under home, an absolute path as it is, anything else inside `folder`; nothing for an
/// empty text, one starting with "-", or one with a ".." component.
std::optional<std::filesystem::path> resolve(std::filesystem::path const& home,
                                             std::filesystem::path const& folder,
                                             std::string_view text);

/// The input schema: the default object schema when absent, additionalProperties false unless
/// given; a message when it is not an object schema.
std::expected<boost::json::value, std::string> input_schema(
    std::optional<boost::json::value> const& value);

/// The first `$ref`, `$dynamicRef` or `$recursiveRef` that does not start with "#".
std::optional<std::string> outside_ref(boost::json::value const& v);

/// Checks a schema before it is used: references must stay inside it.
std::expected<void, std::string> compile(boost::json::value const& schema);

/// The definition object of a tool, whose canonical SHA-256 is its hash.
boost::json::value definition_value(LocalTool const& tool);

/// The text with quotes and backslashes escaped and control characters spelled out.
std::string quote_text(std::string_view s);

}  // namespace norvo_local_tool::tool
