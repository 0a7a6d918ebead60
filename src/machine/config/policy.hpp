#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "machine/config/invalid.hpp"
#include "machine/config/platform_profile.hpp"

/// The start-up policy sections of machine.json: `daemon`, `gui`, `service` and `update`, their
/// defaults, their readers (which refuse every key they do not define) and their two written
/// forms: the pretty file form and the value form of answers and listings.
namespace norvo_machine::config {

enum class RestartPolicy : std::uint8_t { on_failure, never };
enum class GuiLaunchMode : std::uint8_t { when_daemon_ready, login, manual };
enum class ServiceManager : std::uint8_t { auto_, launchd, systemd, windows };
enum class UpdateMode : std::uint8_t { auto_, notify, off };
enum class ServiceManagerState : std::uint8_t { selected, mismatch, unsupported, unknown };
/// What kind of machine.json the configuration came from: none, one without `schema_version`,
/// or one with it.
enum class ConfigOrigin : std::uint8_t { default_, legacy, current };
/// Where one effective value came from, weakest first.
enum class ValueOrigin : std::uint8_t { default_, file, environment, request };

std::string_view to_string(RestartPolicy v);
std::string_view to_string(GuiLaunchMode v);
std::string_view to_string(ServiceManager v);
std::string_view to_string(UpdateMode v);
std::string_view to_string(ServiceManagerState v);
std::string_view to_string(ConfigOrigin v);
std::string_view to_string(ValueOrigin v);

/// "Auto", "Launchd", ... for messages.
std::string_view display_name(ServiceManager v);
/// "Selected", "Mismatched", "Unsupported", "Unknown".
std::string_view display_name(ServiceManagerState v);

struct DaemonPolicy {
    bool autostart = true;
    RestartPolicy restart = RestartPolicy::on_failure;
    bool operator==(DaemonPolicy const&) const = default;
};

struct GuiPolicy {
    bool enabled = true;
    bool autostart = true;
    GuiLaunchMode launch = GuiLaunchMode::when_daemon_ready;
    bool operator==(GuiPolicy const&) const = default;
};

struct ServicePolicy {
    ServiceScope scope = ServiceScope::user;
    ServiceManager manager = ServiceManager::auto_;
    bool operator==(ServicePolicy const&) const = default;
};

struct UpdatePolicy {
    UpdateMode mode = UpdateMode::auto_;
    bool operator==(UpdatePolicy const&) const = default;
};

/// Section readers. `section` is the key the value stood under ("daemon", ...), which starts
/// the path of a failure. Keys are taken in byte order; the first key that is unknown or whose
/// value is refused ends the reading: "unknown field `{}`, expected {}", "unknown variant `{}`,
/// expected {}" or "invalid type: {}, expected {}". A missing key takes its default.
std::expected<DaemonPolicy, Invalid> read_daemon(boost::json::value const& v,
                                                 std::string_view section = "daemon");
std::expected<GuiPolicy, Invalid> read_gui(boost::json::value const& v,
                                           std::string_view section = "gui");
std::expected<ServicePolicy, Invalid> read_service(boost::json::value const& v,
                                                   std::string_view section = "service");
std::expected<UpdatePolicy, Invalid> read_update(boost::json::value const& v,
                                                 std::string_view section = "update");

/// File form: an object holding every key in field order.
void write(norvo_json::Writer& w, DaemonPolicy const& p);
void write(norvo_json::Writer& w, GuiPolicy const& p);
void write(norvo_json::Writer& w, ServicePolicy const& p);
void write(norvo_json::Writer& w, UpdatePolicy const& p);

/// Value form: the same keys and strings as a JSON value.
boost::json::value to_value(DaemonPolicy const& p);
boost::json::value to_value(GuiPolicy const& p);
boost::json::value to_value(ServicePolicy const& p);
boost::json::value to_value(UpdatePolicy const& p);
boost::json::value to_value(ConfigOrigin o);

/// Exact, case-sensitive matches of the JSON strings; nothing on any other text.
std::optional<RestartPolicy> restart_policy_from(std::string_view s);
std::optional<GuiLaunchMode> gui_launch_mode_from(std::string_view s);
std::optional<ServiceManager> service_manager_from(std::string_view s);
std::optional<ServiceScope> service_scope_from(std::string_view s);
std::optional<UpdateMode> update_mode_from(std::string_view s);

}  // namespace norvo_machine::config
