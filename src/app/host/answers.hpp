#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "local-api/answer/control.hpp"
#include "local-api/detail/record.hpp"

/// The answer records the app builds from its own data and the schema leaves to it.
namespace norvo_app_host::answer {

/// The answer of `presence.challenge`: only the nonce is read.
struct Challenge {
    std::string nonce;
};

struct SigninNeeded {
    bool needed = false;
};

struct AppAgents {
    std::vector<norvo_local_api::answer::control::Pair> pairs;
    std::vector<std::string> tokens;
    std::optional<std::string> mcp;
};

struct DockPreset {
    std::string providerId;
    std::string clientId;
    std::string runtimeId;
    std::string label;
    std::optional<std::string> mark;  // claude, codex, gemini, cursor, qwen; null otherwise
    std::string state;                // available, missing, namesake, broken, outdated
    std::string install;
    std::string docs;
};

/// A dock session that runs, as a page that comes back to it needs it: what it is, and its
/// latest output (base64) with the offset just past that output in the session's whole stream.
/// Output events whose `at` lies before `end` are already in `output`.
struct DockSession {
    std::uint32_t id = 0;
    std::string clientId;
    std::string label;
    std::string cwd;
    std::uint64_t started = 0;  // milliseconds since the Unix epoch
    std::string output;
    std::uint64_t end = 0;
};

struct DockPresets {
    std::vector<DockPreset> presets;
    bool paused = false;
    std::vector<DockSession> sessions;
};

}  // namespace norvo_app_host::answer

namespace norvo_local_api::detail {

template <>
struct Record<norvo_app_host::answer::Challenge> {
    using T = norvo_app_host::answer::Challenge;
    static constexpr std::string_view name = "Challenge";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(nonce, required)};
};

template <>
struct Record<norvo_app_host::answer::SigninNeeded> {
    using T = norvo_app_host::answer::SigninNeeded;
    static constexpr std::string_view name = "SigninNeeded";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(needed, defaulted)};
};

template <>
struct Record<norvo_app_host::answer::AppAgents> {
    using T = norvo_app_host::answer::AppAgents;
    static constexpr std::string_view name = "AppAgents";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(pairs, defaulted), NORVO_LOCAL_API_F(tokens, defaulted),
                   NORVO_LOCAL_API_F(mcp, optional)};
};

template <>
struct Record<norvo_app_host::answer::DockPreset> {
    using T = norvo_app_host::answer::DockPreset;
    static constexpr std::string_view name = "DockPreset";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(providerId, defaulted), NORVO_LOCAL_API_F(clientId, defaulted),
                   NORVO_LOCAL_API_F(runtimeId, defaulted),  NORVO_LOCAL_API_F(label, defaulted),
                   NORVO_LOCAL_API_F(mark, optional),        NORVO_LOCAL_API_F(state, defaulted),
                   NORVO_LOCAL_API_F(install, defaulted),    NORVO_LOCAL_API_F(docs, defaulted)};
};

template <>
struct Record<norvo_app_host::answer::DockSession> {
    using T = norvo_app_host::answer::DockSession;
    static constexpr std::string_view name = "DockSession";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(id, defaulted),      NORVO_LOCAL_API_F(clientId, defaulted),
                   NORVO_LOCAL_API_F(label, defaulted),   NORVO_LOCAL_API_F(cwd, defaulted),
                   NORVO_LOCAL_API_F(started, defaulted), NORVO_LOCAL_API_F(output, defaulted),
                   NORVO_LOCAL_API_F(end, defaulted)};
};

template <>
struct Record<norvo_app_host::answer::DockPresets> {
    using T = norvo_app_host::answer::DockPresets;
    static constexpr std::string_view name = "DockPresets";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(presets, defaulted), NORVO_LOCAL_API_F(paused, defaulted),
                   NORVO_LOCAL_API_F(sessions, defaulted)};
};

}  // namespace norvo_local_api::detail
