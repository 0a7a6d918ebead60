#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/dirs.hpp"
#include "wire/session_file.hpp"

/// The in-memory index of the coding agents' session files and the dock's runs.
namespace norvo_machine::sessions {

/// One folder of one agent's session files.
struct Root {
    std::string agent;
    std::filesystem::path path;
    /// agent id / usage-source id / SHA-256 hex of `path`: where its kept links live.
    std::filesystem::path kept_dir;
    /// `path` is the source's default root in the home folder.
    bool is_default = false;

    static Root make(std::string agent, std::string_view source, std::filesystem::path path,
                     bool is_default);

    bool operator==(Root const&) const = default;
};

struct Config {
    std::vector<Root> roots{};
    /// Keeping is on exactly when this is set.
    std::optional<std::filesystem::path> kept_folder{};
    std::optional<std::filesystem::path> dock_log{};
    std::uint64_t min_free = 5'368'709'120;
    /// How free space is measured; empty: `free_bytes`.
    std::function<std::optional<std::uint64_t>(std::filesystem::path const&)> free{};
};

struct Entry {
    norvo_wire::SessionFile file;
    std::uint64_t seq = 0;
};

struct Index {
    std::map<std::string, Entry> files{};
    std::map<std::string, std::optional<std::string>> cwds{};
    std::uint64_t seq = 0;
};

/// The rows changed since a cursor, and the index's sequence number.
struct Changed {
    std::vector<norvo_wire::SessionFile> rows{};
    std::uint64_t seq = 0;
};

/// The roots of Claude Code's transcripts and Codex's sessions under the home folder (the
/// `HOME` variable, else `home`), with the agents' own variables from `env`.
std::vector<Root> default_roots(norvo_platform::EnvLookup const& env,
                                std::optional<std::filesystem::path> const& account_home);

/// A cheap handle; copies share one index.
class Sessions {
public:
    /// An empty index; reads nothing until the first scan.
    explicit Sessions(Config config);

    /// One full scan; the number of rows stored. Blocking: run it on the blocking pool. Only one
    /// scan runs at a time.
    std::size_t scan() const;

    /// Copies of the rows stored after `since`, sorted by path, and the current sequence.
    Changed changed_since(std::uint64_t since) const;

    /// The current sequence once it has passed `cursor`: at once when it already has, else at
    /// the next scan that stores rows. None when the wait is cancelled.
    boost::asio::awaitable<std::optional<std::uint64_t>> changed(std::uint64_t cursor) const;

    /// Scans on `blocking` at once and 300 s after each scan ends, until cancelled.
    static boost::asio::awaitable<void> run(Sessions sessions,
                                            boost::asio::any_io_executor blocking);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvo_machine::sessions
