#pragma once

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

struct DockPresets {
    std::vector<DockPreset> presets;
    bool paused = false;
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
struct Record<norvo_app_host::answer::DockPresets> {
    using T = norvo_app_host::answer::DockPresets;
    static constexpr std::string_view name = "DockPresets";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(presets, defaulted), NORVO_LOCAL_API_F(paused, defaulted)};
};

}  // namespace norvo_local_api::detail
