#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/error.hpp"
#include "wire/risk.hpp"

/// The capability manifest file: its types and their strict reader.
namespace norvo_local_tool::manifest {

/// How a tool runs; "process" is the one kind.
struct Transport {
    std::vector<std::string> argv;
    std::optional<std::string> cwd{};
    std::map<std::string, std::string> env{};
    bool operator==(Transport const&) const = default;
};

struct ToolDef {
    std::string name;
    std::string description;
    norvo_wire::Risk risk = norvo_wire::Risk::Read;
    Transport transport;
    std::optional<std::uint64_t> timeout_secs{};
    std::optional<boost::json::value> input{};
    std::optional<boost::json::value> output{};
    std::optional<std::uint32_t> concurrency{};
    std::optional<std::uint64_t> max_output_bytes{};
    std::vector<std::string> pin{};
    bool operator==(ToolDef const&) const = default;
};

struct Manifest {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string alias;
    std::vector<ToolDef> tools;

    /// Reads a manifest's text; a failure's message carries " at line {} column {}".
    static norvo_json::Result<Manifest> read(std::string_view text);

    bool operator==(Manifest const&) const = default;
};

}  // namespace norvo_local_tool::manifest
