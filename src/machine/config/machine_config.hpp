#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "machine/config/invalid.hpp"
#include "machine/config/policy.hpp"

/// machine.json: the typed file, how it is read and how it is written.
namespace norvo_machine::config {

inline constexpr std::uint32_t supported_schema_version = 1;
inline constexpr std::string_view machine_json = "machine.json";

/// The typed contents of machine.json, fields in the order the file is written.
struct MachineConfig {
    std::uint32_t schema_version = 1;
    std::optional<std::string> server{};
    std::optional<std::string> name{};
    DaemonPolicy daemon{};
    GuiPolicy gui{};
    ServicePolicy service{};
    UpdatePolicy update{};
    std::optional<bool> metrics{};
    std::optional<std::string> install_code{};

    bool operator==(MachineConfig const&) const = default;
};

/// Where each of the seven start-up policy values came from, and the kind of file.
struct ConfigProvenance {
    struct Daemon {
        ValueOrigin autostart = ValueOrigin::default_;
        ValueOrigin restart = ValueOrigin::default_;
        bool operator==(Daemon const&) const = default;
    };

    struct Gui {
        ValueOrigin enabled = ValueOrigin::default_;
        ValueOrigin autostart = ValueOrigin::default_;
        ValueOrigin launch = ValueOrigin::default_;
        bool operator==(Gui const&) const = default;
    };

    struct Service {
        ValueOrigin scope = ValueOrigin::default_;
        ValueOrigin manager = ValueOrigin::default_;
        bool operator==(Service const&) const = default;
    };

    ConfigOrigin file = ConfigOrigin::default_;
    Daemon daemon{};
    Gui gui{};
    Service service{};

    /// {"file": ..., "daemon": {...}, "gui": {...}, "service": {...}} with origin words.
    boost::json::value to_value() const;

    bool operator==(ConfigProvenance const&) const = default;
};

struct StartupOverrides;
struct StartupRequest;
struct EffectiveConfig;

/// What reading machine.json gave.
struct LoadedConfig {
    MachineConfig config{};
    ConfigProvenance provenance{};
    ConfigOrigin origin = ConfigOrigin::default_;

    /// The request layer over the environment layer over the loaded values; never fails.
    EffectiveConfig effective_with_request(StartupOverrides const& env,
                                           StartupRequest const& request) const;
};

/// Maps a parsed value onto MachineConfig, refusing keys outside the record at every level.
/// Keys are looked at in byte order; the first failure gives its dotted path and the reader's
/// message.
std::expected<MachineConfig, Invalid> typed(boost::json::value value);

/// Why `text`, the content of the machine.json at `path`, does not parse, with what mends it:
/// "{path} starts with a byte order mark, ..." or "{path}: {error} (it is not JSON: mend it, or
/// remove it and run `norvo setup` again)".
std::string unparsed_text(std::filesystem::path const& path, std::string_view text,
                          std::string_view error);

/// Reads the text of a machine.json (`path` is only for messages). A key given twice keeps its
/// last value. Fails with "{path}: {reason}" for bad JSON or a refused value, "{path}:
/// schema_version {n} is newer than supported version 1" and "{path}: schema_version must be at
/// least 1".
std::expected<LoadedConfig, std::string> parse_loaded(std::filesystem::path const& path,
                                                      std::string_view text);

/// The bytes of the file at `path`, or nullopt when there is none. It is opened without
/// blocking and judged on the descriptor, so a FIFO in its place cannot hang the reader. Fails
/// with "{path}: {error}" or "{path}: is not a regular file".
std::expected<std::optional<std::string>, std::string> read_bytes(
    std::filesystem::path const& path);

/// The text of the machine.json at `path`, or nullopt when there is none, read as read_bytes
/// reads. Fails as read_bytes does or with "{path}: stream did not contain valid UTF-8".
std::expected<std::optional<std::string>, std::string> read_text(std::filesystem::path const& path);

/// Reads machine.json in `folder`: defaults when it does not exist, "{path}: {error}" when it
/// cannot be read or is not UTF-8, else parse_loaded.
std::expected<LoadedConfig, std::string> load_with_metadata(std::filesystem::path const& folder);

/// Fails with "unsupported machine.json schema_version {n} (supported: 1..=1)" unless 1.
std::expected<void, std::string> check_schema_version(MachineConfig const& config);

/// The file form: keys in field order, absent optionals left out, every policy key written,
/// pretty with two spaces, one trailing newline.
std::string file_text(MachineConfig const& config);

/// Parses text as machine.json's reader does: strictly, except that a repeated key keeps its
/// last value. Fails with the parser's message and place.
std::expected<boost::json::value, std::string> parse_tree(std::string_view text);

}  // namespace norvo_machine::config
