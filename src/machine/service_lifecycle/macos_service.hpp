#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "lifecycle/reconcile.hpp"
#include "machine/config/startup.hpp"
#include "machine/service_lifecycle/service_context.hpp"
#include "platform/facts.hpp"

/// The owner's start-up policy turned into the launchd jobs of the machine service ("daemon")
/// and the desktop app ("gui"): their behaviour, their property lists, and their reconciliation
/// under the component's reconcile lock.
namespace norvo_machine::service_lifecycle {

struct MacosServicePolicy {
    bool run_at_load = false;
    bool restart_on_failure = false;
    std::uint32_t throttle_interval = 0;

    bool operator==(MacosServicePolicy const&) const = default;
};

/// machine.json with the one-run request pairs over it, the environment layer left out.
std::expected<config::EffectiveConfig, std::string> effective_policy(
    std::filesystem::path const& config, std::span<std::string const> request);

/// "service manager selection blocked: requested={} selected={} state={} platform={}" when the
/// configured manager is not auto and not the platform's own.
std::expected<void, std::string> check_manager(config::EffectiveConfig const& effective,
                                               config::PlatformProfile const& profile);

std::expected<MacosServicePolicy, std::string> macos_service_policy(
    std::filesystem::path const& config, std::string_view component,
    std::span<std::string const> request, ServiceContext const& context);

struct RenderRequest {
    std::string component;
    std::string label;
    std::filesystem::path output;
    std::filesystem::path program;
    std::filesystem::path log;
    bool dry_run = false;
};

/// The component's property list, printed (dry run) or written with write_atomic; returns the
/// report text.
std::expected<std::string, std::string> render_macos_service(std::filesystem::path const& config,
                                                             RenderRequest const& request,
                                                             std::span<std::string const> pairs,
                                                             ServiceContext const& context);

struct ReconcileRequest {
    std::string component;
    std::string label;
    std::filesystem::path plist;
    std::filesystem::path program;
    bool apply = false;
};

struct ReconcileReport {
    norvo_lifecycle::reconcile::ReconcileAction action;
    std::string text;
};

/// Plans (or, with `apply`, carries out under the reconcile lock) the launchctl changes that
/// bring the component's job in line.
std::expected<ReconcileReport, std::string> reconcile_macos_service(
    norvo_platform::Facts const& facts, ReconcileRequest const& request,
    std::span<std::string const> pairs, ServiceContext& context);

}  // namespace norvo_machine::service_lifecycle
