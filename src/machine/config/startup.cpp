/*
 * Builds the start-up policy in force and derives decisions from it. The environment and the
 * request pairs are each parsed into a StartupLayer through the same key table, and
 * effective_with_request lays both over the loaded file while recording where each value came
 * from. The service and GUI decisions are then computed from that result and the platform profile,
 * and startup_resolution gathers them into one JSON object. Metrics are decided apart from the
 * layers, from the environment and the file's value alone.
 */
#include "machine/config/startup.hpp"

#include <array>
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"

namespace norvo_machine::config {

namespace {

// Position carries meaning in this list and the ones below: a word is looked up as an index, and
// set() turns that index into the value. "never" is at index 1, which becomes
// RestartPolicy::never. Each list has to keep the order of its enumerators, since a swap would
// compile and quietly select another policy.
constexpr std::array<std::string_view, 2> bool_words{"true", "false"};
constexpr std::array<std::string_view, 2> restart_words{"on_failure", "never"};
constexpr std::array<std::string_view, 3> launch_words{"when_daemon_ready", "login", "manual"};
constexpr std::array<std::string_view, 2> scope_words{"user", "system"};
constexpr std::array<std::string_view, 4> manager_words{"auto", "launchd", "systemd", "windows"};

// The seven keys in their fixed order, with how a request refuses a value of each.
enum class Key : std::uint8_t {
    // The numeric value of each enumerator is the index of its row in key_specs. Both parsers cast
    // a row index straight to Key, so a new key needs its enumerator and its row at the same
    // position, and a case in set().
    daemon_autostart,
    daemon_restart,
    gui_enabled,
    gui_autostart,
    gui_launch,
    service_scope,
    service_manager
};

// One row serves both layers: the environment reader uses `variable`, the request reader uses
// `dotted` and `refusal`, and `words` is common to them.
struct KeySpec {
    std::string_view dotted;
    std::string_view variable;
    std::span<std::string_view const> words;  // bool_words for the booleans
    bool boolean;
    // A format string with two placeholders, filled with the key first and the rejected value
    // second.
    std::string_view refusal;  // the request's text for a bad value
};

constexpr std::array<KeySpec, 7> key_specs{{
    {"daemon.autostart", "NORVO_DAEMON_AUTOSTART", bool_words, true,
     "{} must be `true` or `false`, got `{}`"},
    {"daemon.restart", "NORVO_DAEMON_RESTART", restart_words, false,
     "{} must be `on_failure` or `never`, got `{}`"},
    {"gui.enabled", "NORVO_GUI_ENABLED", bool_words, true,
     "{} must be `true` or `false`, got `{}`"},
    {"gui.autostart", "NORVO_GUI_AUTOSTART", bool_words, true,
     "{} must be `true` or `false`, got `{}`"},
    {"gui.launch", "NORVO_GUI_LAUNCH", launch_words, false,
     "{} must be `when_daemon_ready`, `login`, or `manual`, got `{}`"},
    {"service.scope", "NORVO_SERVICE_SCOPE", scope_words, false,
     "{} must be `user` or `system`, got `{}`"},
    {"service.manager", "NORVO_SERVICE_MANAGER", manager_words, false,
     "{} must be `auto`, `launchd`, `systemd`, or `windows`, got `{}`"},
}};

// Sets key `k` of the layer from the index of its word (for booleans 0 is true).
void set(StartupLayer& layer, Key k, std::size_t index) {
    // The casts do no range check; callers pass an index found in the key's own word list, or 0 or
    // 1 for a boolean.
    switch (k) {
        case Key::daemon_autostart:
            layer.daemon_autostart = index == 0;
            break;
        case Key::daemon_restart:
            layer.daemon_restart = static_cast<RestartPolicy>(index);
            break;
        case Key::gui_enabled:
            layer.gui_enabled = index == 0;
            break;
        case Key::gui_autostart:
            layer.gui_autostart = index == 0;
            break;
        case Key::gui_launch:
            layer.gui_launch = static_cast<GuiLaunchMode>(index);
            break;
        case Key::service_scope:
            layer.service_scope = static_cast<ServiceScope>(index);
            break;
        case Key::service_manager:
            layer.service_manager = static_cast<ServiceManager>(index);
            break;
    }
}

std::optional<std::size_t> index_of(std::span<std::string_view const> words,
                                    std::string_view text) {
    // The comparison is exact, so "Never" or "NEVER" does not match "never".
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) {
            return i;
        }
    }
    return std::nullopt;
}

// The request is looked at first and so beats the environment. When neither layer has the key,
// value and origin both stay as loaded, which keeps the two in step.
template <class T>
void apply(T& value, ValueOrigin& origin, std::optional<T> const& env,
           std::optional<T> const& request) {
    if (request) {
        value = *request;
        origin = ValueOrigin::request;
    } else if (env) {
        value = *env;
        origin = ValueOrigin::environment;
    }
}

ServiceManagerKind kind_of(ServiceManager m) {
    switch (m) {
        case ServiceManager::launchd:
            return ServiceManagerKind::launchd;
        case ServiceManager::systemd:
            return ServiceManagerKind::systemd;
        case ServiceManager::windows:
            return ServiceManagerKind::windows;
        case ServiceManager::auto_:
            break;
    }
    // `auto_` names no particular manager and ends here. Callers have to treat it separately
    // before they compare the result with a platform's manager.
    return ServiceManagerKind::unknown;
}

// Set means: valid UTF-8, not empty and not exactly "0".
bool opts_out(Environment const& env, std::string_view name) {
    auto v = env.get(name);
    return v && !v->empty() && *v != "0" && norvo_base::utf8::is_valid(*v);
}

}  // namespace

// There are three outcomes: an error for a value that is not acceptable, an empty optional when
// env_value yields no value, and otherwise the index of the matching word. Callers test the
// expected first and the optional second.
std::expected<std::optional<std::size_t>, std::string> env_enum(
    Environment const& env, std::string_view name, std::span<std::string_view const> names) {
    auto value = env_value(env, name);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    if (!*value) {
        return std::optional<std::size_t>{};
    }
    auto index = index_of(names, **value);
    if (!index) {
        return std::unexpected(fmt::format("{} has unsupported value `{}`", name, **value));
    }
    return std::optional<std::size_t>(*index);
}

// The first unacceptable variable returns its error at once, so a caller never receives a partly
// filled layer.
std::expected<StartupOverrides, std::string> StartupOverrides::from_env(Environment const& env) {
    StartupOverrides layer;
    for (std::size_t k = 0; k < key_specs.size(); ++k) {
        auto const& spec = key_specs[k];
        if (spec.boolean) {
            auto b = env_bool(env, spec.variable);
            if (!b) {
                return std::unexpected(std::move(b).error());
            }
            // An empty inner optional leaves the key absent in the layer, so the file's value
            // stays in force. A present `false` is different: it is passed as index 1 and
            // overrides the file.
            if (*b) {
                set(layer, static_cast<Key>(k), **b ? 0 : 1);
            }
        } else {
            auto e = env_enum(env, spec.variable, spec.words);
            if (!e) {
                return std::unexpected(std::move(e).error());
            }
            if (*e) {
                set(layer, static_cast<Key>(k), **e);
            }
        }
    }
    return layer;
}

// Each pair goes through the same stages: split, key lookup, duplicate check, word lookup.
// "daemon.restart=never" finds row 1 and word 1, and so sets daemon_restart to
// RestartPolicy::never.
std::expected<StartupRequest, std::string> StartupRequest::from_pairs(
    std::span<std::string const> pairs) {
    StartupRequest layer;
    // One flag for each row of key_specs, so its size has to follow the table's.
    std::array<bool, 7> seen{};
    for (auto const& pair : pairs) {
        // Only the first "=" splits the pair. "gui.launch=a=b" has the value "a=b", which is then
        // refused as a bad word and not as a malformed pair.
        auto eq = pair.find('=');
        if (eq == std::string::npos) {
            return std::unexpected(fmt::format("request must be `key=value`, got `{}`", pair));
        }
        auto key = trim(std::string_view(pair).substr(0, eq));
        auto value = trim(std::string_view(pair).substr(eq + 1));
        if (key.empty() || value.empty()) {
            return std::unexpected(
                fmt::format("request must have non-empty key and value, got `{}`", pair));
        }
        std::optional<std::size_t> k;
        for (std::size_t i = 0; i < key_specs.size(); ++i) {
            if (key_specs[i].dotted == key) {
                k = i;
            }
        }
        if (!k) {
            return std::unexpected(fmt::format("unsupported policy request key `{}`", key));
        }
        // A repeated key is an error even when both values agree, so the order of the pairs never
        // decides which value wins.
        if (seen[*k]) {
            return std::unexpected(fmt::format("duplicate policy request key `{}`", key));
        }
        seen[*k] = true;
        auto const& spec = key_specs[*k];
        auto index = index_of(spec.words, value);
        if (!index) {
            // The format text comes from the table at run time, so fmt cannot check it while
            // compiling. A refusal with more than two placeholders would throw here.
            return std::unexpected(fmt::format(fmt::runtime(spec.refusal), key, value));
        }
        set(layer, static_cast<Key>(*k), *index);
    }
    return layer;
}

// The loaded configuration is copied and stays unchanged, so overrides for one run do not flow
// back into it. With `never` in the file, nothing in the environment and `on_failure` in the
// request, the result is `on_failure` with the origin `request`.
EffectiveConfig LoadedConfig::effective_with_request(StartupOverrides const& env,
                                                     StartupRequest const& request) const {
    EffectiveConfig e{.config = config, .provenance = provenance};
    e.provenance.file = provenance.file;
    auto& c = e.config;
    auto& p = e.provenance;
    apply(c.daemon.autostart, p.daemon.autostart, env.daemon_autostart, request.daemon_autostart);
    apply(c.daemon.restart, p.daemon.restart, env.daemon_restart, request.daemon_restart);
    apply(c.gui.enabled, p.gui.enabled, env.gui_enabled, request.gui_enabled);
    apply(c.gui.autostart, p.gui.autostart, env.gui_autostart, request.gui_autostart);
    apply(c.gui.launch, p.gui.launch, env.gui_launch, request.gui_launch);
    apply(c.service.scope, p.service.scope, env.service_scope, request.service_scope);
    apply(c.service.manager, p.service.manager, env.service_manager, request.service_manager);
    return e;
}

std::string_view to_string(GuiLaunchDecision d) {
    // Indexed by the enumerator's value, so the names follow the declaration order of
    // GuiLaunchDecision.
    constexpr std::array<std::string_view, 9> names{
        "disabled_by_policy", "autostart_disabled",     "manual",
        "unsupported",        "gui_capability_unknown", "no_interactive_session",
        "session_unknown",    "launch_at_login",        "launch_when_daemon_ready"};
    return names[static_cast<std::size_t>(d)];
}

// Policy is judged before the platform, so a GUI switched off by configuration reports that reason
// even where the platform has no GUI support.
GuiLaunchDecision gui_launch_decision(GuiPolicy const& gui, PlatformProfile const& profile) {
    if (!gui.enabled) {
        return GuiLaunchDecision::disabled_by_policy;
    }
    if (!gui.autostart) {
        return GuiLaunchDecision::autostart_disabled;
    }
    if (gui.launch == GuiLaunchMode::manual) {
        return GuiLaunchDecision::manual;
    }
    // A platform without the app has nothing to launch, whatever its session says.
    if (profile.gui_supported == CapabilityState::unavailable) {
        return GuiLaunchDecision::unsupported;
    }
    if (profile.gui_supported == CapabilityState::unknown) {
        return GuiLaunchDecision::gui_capability_unknown;
    }
    if (profile.interactive_session == CapabilityState::unknown) {
        return GuiLaunchDecision::session_unknown;
    }
    if (profile.interactive_session == CapabilityState::unavailable) {
        return GuiLaunchDecision::no_interactive_session;
    }
    // `manual` has already returned, so only `login` and `when_daemon_ready` reach this choice.
    return gui.launch == GuiLaunchMode::login ? GuiLaunchDecision::launch_at_login
                                              : GuiLaunchDecision::launch_when_daemon_ready;
}

boost::json::value ServiceResolution::to_value() const {
    return boost::json::object{{"scope", to_string(scope)},
                               {"requested_manager", to_string(requested_manager)},
                               {"selected_manager", to_string(selected_manager)},
                               {"state", to_string(state)}};
}

ServiceResolution resolve_service(ServicePolicy const& service, PlatformProfile const& profile) {
    ServiceResolution r{.scope = service.scope, .requested_manager = service.manager};
    auto own = profile.service_manager;
    // With no known platform manager there is nothing to compare against. A request for systemd is
    // still reported as the selected manager, but with the state `unsupported`.
    if (own == ServiceManagerKind::unknown) {
        bool automatic = service.manager == ServiceManager::auto_;
        r.selected_manager = automatic ? ServiceManagerKind::unknown : kind_of(service.manager);
        r.state = automatic ? ServiceManagerState::unknown : ServiceManagerState::unsupported;
        return r;
    }
    // The automatic case needs its own test because kind_of maps it to `unknown`, which cannot
    // equal `own` at this point.
    if (service.manager == ServiceManager::auto_ || kind_of(service.manager) == own) {
        r.selected_manager = own;
        r.state = ServiceManagerState::selected;
    } else {
        // A mismatch keeps the requested manager and does not fall back to the platform's: systemd
        // requested on a launchd platform gives systemd and `mismatch`.
        r.selected_manager = kind_of(service.manager);
        r.state = ServiceManagerState::mismatch;
    }
    return r;
}

boost::json::value startup_resolution(EffectiveConfig const& effective,
                                      PlatformProfile const& profile) {
    auto const& c = effective.config;
    // Resolved once, so `selected_service_manager` and the nested `service_resolution` object
    // agree.
    auto resolution = resolve_service(c.service, profile);
    return boost::json::object{
        {"daemon", to_value(c.daemon)},
        {"gui", to_value(c.gui)},
        {"service", to_value(c.service)},
        {"selected_service_manager", to_string(resolution.selected_manager)},
        {"service_resolution", resolution.to_value()},
        {"gui_decision", to_string(gui_launch_decision(c.gui, profile))},
    };
}

// The variables can only turn metrics off. NORVO_NO_METRICS=0 does not turn them on; it passes the
// question to DO_NOT_TRACK, then to the file. Any other non-empty UTF-8 text counts as an opt-out,
// even "false".
MetricsDecision metrics_origin(std::optional<bool> file_value, Environment const& env) {
    if (opts_out(env, "NORVO_NO_METRICS")) {
        return {.on = false, .origin = "NORVO_NO_METRICS"};
    }
    if (opts_out(env, "DO_NOT_TRACK")) {
        return {.on = false, .origin = "DO_NOT_TRACK"};
    }
    if (file_value) {
        return {.on = *file_value, .origin = "machine.json"};
    }
    return {.on = true, .origin = "default"};
}

std::string rollback_backup_failure(std::string_view path, std::string_view error) {
    return fmt::format("{}: rollback safety backup could not be created: {}", path, error);
}

}  // namespace norvo_machine::config
