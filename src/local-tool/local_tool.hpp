#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "local-tool/canon.hpp"
#include "wire/risk.hpp"

namespace norvo_local_tool {

/// One compiled local tool: everything a run needs, resolved, with the hash of its definition.
struct LocalTool {
    std::string manifest;  // the manifest's id
    std::string alias;
    std::string name;
    std::string description;
    norvo_wire::Risk risk = norvo_wire::Risk::Read;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;
    std::vector<std::filesystem::path> pin;
    std::chrono::seconds timeout{30};
    std::uint32_t concurrency = 1;
    std::uint64_t max_output_bytes = 65536;
    boost::json::value input;
    std::optional<boost::json::value> output;
    canon::Digest hash{};

    bool operator==(LocalTool const&) const = default;
};

}  // namespace norvo_local_tool
