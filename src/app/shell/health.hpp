#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "buildinfo/build_values.hpp"

/// The health record the running app answers on app.sock, and the readiness report built from it.
namespace norvo_app::shell {

enum class BuildKind { dev, release, unknown };

std::string_view build_kind_name(BuildKind kind);

/// One program's build as the readiness checks compare it.
struct Build {
    std::string version;
    std::string commit;
    bool dirty = false;
    BuildKind kind = BuildKind::unknown;

    bool operator==(Build const&) const = default;
};

/// The build of these values: kind release only for a release profile, dev otherwise.
Build build_of(norvo_buildinfo::BuildValues const& values);

/// This program's build.
Build const& this_build();

struct AppHealth {
    std::uint8_t schema = 1;
    Build build;
    bool tray_created = false;
    bool helper_host_started = false;

    bool operator==(AppHealth const&) const = default;
};

/// One line of compact JSON, without its line feed.
std::string encode_health(AppHealth const& health);

/// The record of `text`: all four fields (and all four of `build`), no other, each of its type.
std::optional<AppHealth> parse_health(std::string_view text);

enum class Check { confirmed, not_ready, unknown };

std::string_view check_name(Check check);

/// What the machine's `status.get` answer says, as far as the readiness report reads it.
struct MachineFacts {
    std::optional<std::uint32_t> pid{};
    std::optional<std::string> version{};
    std::optional<std::string> commit{};
    std::optional<bool> dirty{};
    std::optional<BuildKind> kind{};
};

struct Readiness {
    Check app_event_loop = Check::unknown;
    Check tray = Check::unknown;
    Check helper_host = Check::unknown;
    Check helper_protocol = Check::not_ready;
    Check machine_control = Check::unknown;
    Check matching_clean_builds = Check::unknown;

    bool desktop_ready() const;
};

/// Decides the six checks from what the three sockets gave. `own` is this program's build.
Readiness decide(std::optional<AppHealth> const& health, bool helper_answered,
                 std::optional<MachineFacts> const& machine, Build const& own);

/// The report as one line of compact JSON, without its line feed.
std::string encode_readiness(Readiness const& r);

/// The machine status members the report reads; nothing when `status` is no JSON object.
/// Members of the wrong type count as absent.
std::optional<MachineFacts> machine_facts_of(boost::json::value const& status);

}  // namespace norvo_app::shell
