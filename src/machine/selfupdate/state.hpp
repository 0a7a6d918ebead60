#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "update/file_system.hpp"
#include "update/release_error.hpp"
#include "update/version.hpp"

/// What the machine program keeps about its own updates under `<config>/updates/`, and the
/// update status value with its one-line texts for `norvo update --now`.
namespace norvo_machine::selfupdate {

/// The update status {checked_at, error, state, version}, checked_at the wall clock now.
boost::json::value status(
    std::string_view state,
    std::optional<norvo_update::release::Version> const& version = std::nullopt,
    std::optional<std::string> const& error = std::nullopt);

/// This program's own version text, parsed; 0.0.0 when it does not parse.
norvo_update::release::Version installed();
/// This program's own version text.
std::string installed_text();

/// A release on trial: `trial.json`.
struct Trial {
    std::string version;
    std::uint32_t starts = 0;
    std::optional<std::string> bundle{};

    bool operator==(Trial const&) const = default;
};

namespace record {

std::filesystem::path updates_dir(std::filesystem::path const& config);

/// Compact JSON of a value, object keys in byte order.
std::string encode_sorted(boost::json::value const& value);

/// The kept status, when a program of this version or newer wrote it.
std::optional<boost::json::value> load_status(std::filesystem::path const& config);
/// Logs "update status not kept" on failure.
void save_status(std::filesystem::path const& config, boost::json::value const& status);
/// The kept status as written by `program`; for callers that name the writer.
void save_status_as(std::filesystem::path const& config, boost::json::value const& status,
                    std::string_view program);

std::optional<std::uint64_t> next_check(std::filesystem::path const& config);
/// Logs "next update check time not kept" on failure.
void save_next_check(std::filesystem::path const& config, std::uint64_t at);

/// The versions put back, in the order added; empty on any failure.
std::vector<std::string> skipped(std::filesystem::path const& config);
/// Adds the version once and rewrites the list, flushed.
std::expected<void, std::string> skip(std::filesystem::path const& config,
                                      std::string const& version);

/// The trial, nothing without one, or the reading error.
std::expected<std::optional<Trial>, std::string> read_trial(std::filesystem::path const& config);
/// Writes `trial.json`, flushed (file and folder).
std::expected<void, std::string> write_trial(
    std::filesystem::path const& config, Trial const& trial,
    norvo_update::FileSystem const& fs = norvo_update::real_file_system());
/// Opens a trial of `version` with no start counted.
std::expected<void, std::string> begin_trial(
    std::filesystem::path const& config, std::string const& version,
    std::optional<std::string> bundle = std::nullopt,
    norvo_update::FileSystem const& fs = norvo_update::real_file_system());
/// Removes `trial.json`; a missing one is fine.
std::expected<void, std::string> end_trial(std::filesystem::path const& config);

/// Decoders of the two records, for readers and tests: "struct Kept" / "struct Trial".
struct Kept {
    std::string program;
    boost::json::value status;
};

std::expected<Kept, std::string> decode_kept(std::string_view text);
std::expected<Trial, std::string> decode_trial(std::string_view text);
std::string encode_trial(Trial const& trial);
std::string encode_kept(Kept const& kept);
std::optional<std::uint64_t> decode_next_check(std::string_view text);
std::expected<std::vector<std::string>, std::string> decode_skipped(std::string_view text);
std::string encode_skipped(std::vector<std::string> const& versions);
std::string encode_next_check(std::uint64_t at);

/// Writes `bytes` to `{path}.tmp` and renames it over `path`; with `durable`, the file and
/// the folder are flushed before and after the rename. The text names the failed step.
std::expected<void, std::string> write_file(std::filesystem::path const& path,
                                            std::string_view bytes, bool durable);
/// The whole file, nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_file(std::filesystem::path const& path);

}  // namespace record

namespace now {

/// The value made an object (else {"state":"unknown"}) with `message` set to its sentence.
boost::json::value answer(boost::json::value value);
std::string sentence(boost::json::value const& value);
int exit_code(boost::json::value const& value);

}  // namespace now

}  // namespace norvo_machine::selfupdate
