#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

/// The index of the embedded front end's paths and the lookup of a request path in it.
namespace norvo_app::assets {

struct Found {
    std::string path;
    bool operator==(Found const&) const = default;
};

/// A page named with trailing slashes: look up `path` instead.
struct Alias {
    std::string path;
    bool operator==(Alias const&) const = default;
};

struct Missing {
    bool operator==(Missing const&) const = default;
};

using Resolved = std::variant<Found, Alias, Missing>;

class Files {
public:
    Files() = default;

    /// Every path goes into the files, each of its ancestor folders into the folders.
    static Files from(std::span<std::string_view const> paths);

    bool has(std::string_view path) const;

    /// Maps a request path ("/computer", "/computer/", "/activity/tasks.txt") to a table path.
    Resolved resolve(std::string_view request) const;

    /// The folder descent behind resolve: "_" stands for any value of a folder segment.
    std::optional<std::string> walk(std::string_view prefix,
                                    std::span<std::string_view const> segments) const;

    Resolved found(std::string_view path) const;

private:
    std::unordered_set<std::string> files_;
    std::unordered_set<std::string> dirs_;
};

}  // namespace norvo_app::assets
