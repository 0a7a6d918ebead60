#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "machine/capabilities/capabilities.hpp"

/// The owner's view of the declared tools: one row per tool, one entry per refused manifest.
namespace norvo_machine::capabilities::listing {

struct PinRow {
    std::string path;
    std::string sha256;
    bool operator==(PinRow const&) const = default;
};

struct Row {
    std::string name;
    std::string file;
    std::string state;
    std::optional<std::string> why;
    std::string description;
    std::string risk;
    std::vector<std::string> runs;
    std::string cwd;
    std::vector<PinRow> pins;
    std::string definition;
    std::optional<std::string> fingerprint;
    bool outside = false;
    bool operator==(Row const&) const = default;
};

struct RefusedRow {
    std::string file;
    std::optional<std::string> tool;
    std::string why;
    bool operator==(RefusedRow const&) const = default;
};

struct Listing {
    std::vector<Row> capabilities;
    std::vector<RefusedRow> refused;

    /// As a JSON value; every object's keys in byte order, absent values null.
    boost::json::value to_value() const;

    /// Pretty text with the keys in declared order and one trailing newline.
    std::string pretty() const;
};

/// SHA-256 over the definition hash, then each pin's path bytes, a zero byte and its digest.
std::string fingerprint(LocalTool const& tool, norvo_local_tool::pin::Pins const& pins);

/// One tool's row, its pins hashed afresh. `folder` is the canonical config folder.
Row row(std::filesystem::path const& folder, LocalTool const& tool,
        norvo_local_tool::registry::State const& state);

/// Every tool of the registry in force and every refused manifest.
Listing listing(std::filesystem::path const& folder, Capabilities const& capabilities);

}  // namespace norvo_machine::capabilities::listing
