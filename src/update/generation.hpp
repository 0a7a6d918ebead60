#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "update/health_check.hpp"
#include "update/update_error.hpp"

namespace norvo_update {

/// Names one generation of one component; also the whole content of the pointer file.
struct ActiveGenerationPointer {
    std::string component;
    std::string version;
    std::string generation_id;
    std::optional<std::string> digest{};

    UpdateResult<void> validate() const;

    friend bool operator==(ActiveGenerationPointer const&,
                           ActiveGenerationPointer const&) = default;
};

/// How a newly activated generation is proven healthy.
struct GenerationHealthCheck {
    std::filesystem::path executable;  // relative to the generation folder
    std::vector<std::string> args{};
    std::string expected_version;
    std::uint64_t timeout_ms = 0;

    UpdateResult<void> validate() const;

    /// Runs the executable inside `generation` (links followed) with the arguments, an empty
    /// environment, that folder as working folder and no input, and requires its output
    /// (standard output, a line feed, standard error) to contain the expected version. Both
    /// pipes are drained while it runs (the first MiB of each kept); at the time limit it is
    /// killed and reaped. As root, the folder must first pass `check_trusted_tree`.
    UpdateResult<HealthCheckResult> run(std::filesystem::path const& generation) const;

    /// Executables compare component by component.
    friend bool operator==(GenerationHealthCheck const& a, GenerationHealthCheck const& b);
};

/// Component-wise path comparison and prefix test; "." components and repeated separators
/// after the start do not count.
std::vector<std::string> path_components(std::filesystem::path const& p);
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);
bool has_parent_component(std::filesystem::path const& p);

/// Layout under an installation's generation root.
std::filesystem::path generation_folder(std::filesystem::path const& root,
                                        ActiveGenerationPointer const& p);
std::filesystem::path pointer_file(std::filesystem::path const& root, std::string_view component);

/// The pointer file's text: compact JSON and one line feed.
std::string pointer_file_text(ActiveGenerationPointer const& p);
/// Reads a pointer file's text (unknown keys skipped, an array in key order accepted); valid
/// only when its component matches the file's name, else `Activation`.
UpdateResult<ActiveGenerationPointer> read_pointer_file(std::string_view text,
                                                        std::string_view file_component);

namespace detail {

/// Readers of both records, unknown keys skipped; the pointer may also be an array of its
/// values in key order.
norvo_json::Result<ActiveGenerationPointer> read_pointer(boost::json::value const& v);
norvo_json::Result<GenerationHealthCheck> read_health_check(boost::json::value const& v);

}  // namespace detail

}  // namespace norvo_update

template <>
struct norvo_json::Codec<norvo_update::ActiveGenerationPointer> {
    static Result<norvo_update::ActiveGenerationPointer> read(boost::json::value const& v) {
        return norvo_update::detail::read_pointer(v);
    }

    static void write(Writer& w, norvo_update::ActiveGenerationPointer const& p);
};

template <>
struct norvo_json::Codec<norvo_update::GenerationHealthCheck> {
    static Result<norvo_update::GenerationHealthCheck> read(boost::json::value const& v) {
        return norvo_update::detail::read_health_check(v);
    }

    static void write(Writer& w, norvo_update::GenerationHealthCheck const& c);
};
