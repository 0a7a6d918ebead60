/*
 * Lets a test decide what code asking for facts about the system is told, without touching the
 * real one. A test fills in the fields, passes the object as a `FactsSource`, and afterwards looks
 * at the records of environment, home and executable queries. Facts that were not set come back as
 * fixed defaults or as nothing, so a test only states what matters to it.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/facts_source.hpp"

namespace norvo_platform::testing {

/// A scripted system: every fact is a field, and the source records what was asked of it.
class FakeFactsSource final : public FactsSource {
public:
    uid_t euid = 1000;
    uid_t uid = 1000;
    std::map<std::string, std::string> environment{};
    std::map<uid_t, std::filesystem::path> user_homes{};
    std::optional<std::filesystem::path> exe_path{};
    // Resolves nothing unless a test supplies its own function, so by default every path looks
    // unresolvable.
    std::function<std::optional<std::filesystem::path>(std::filesystem::path const&)> resolve =
        [](std::filesystem::path const&) { return std::nullopt; };
    std::string node = "host";
    std::string machine = "x86_64";
    Os system = Os::linux_;

    // The records are mutable because the queries that add to them are const.
    mutable std::vector<std::string> env_reads{};
    mutable std::vector<uid_t> home_lookups{};
    mutable int exe_asks = 0;

    uid_t effective_uid() const override { return euid; }

    uid_t real_uid() const override { return uid; }

    std::optional<std::string> env(std::string_view name) const override {
        // Recorded before the lookup, so a variable that is not set still counts as asked for.
        env_reads.emplace_back(name);
        auto it = environment.find(std::string(name));
        if (it == environment.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<std::filesystem::path> user_home(uid_t of) const override {
        home_lookups.push_back(of);
        auto it = user_homes.find(of);
        if (it == user_homes.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<std::filesystem::path> executable() const override {
        ++exe_asks;
        return exe_path;
    }

    std::optional<std::filesystem::path> real_path(
        std::filesystem::path const& path) const override {
        return resolve(path);
    }

    std::string node_name() const override { return node; }

    std::string arch() const override { return machine; }

    Os os() const override { return system; }

    // Tells whether the variable was asked for, not whether it had a value.
    bool read(std::string const& name) const {
        for (auto const& r : env_reads) {
            if (r == name) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace norvo_platform::testing
