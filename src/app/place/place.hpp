#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/sys.hpp"

/// Puts the machine program the app carries on the user's command path as ~/.local/bin/norvo,
/// never disturbing a program someone else put there.
namespace norvo_app::place {

namespace sys = norvo_platform::sys;

/// Why a file at the target is left alone.
struct Kept {
    struct NotRegular {};

    struct Unsigned {};

    struct Developer {
        std::string shown;
    };

    struct Newer {
        std::string version;
    };

    struct DevApp {};

    std::variant<NotRegular, Unsigned, Developer, Newer, DevApp> reason;

    /// The one-line note the app prints and shows.
    std::string note() const;
};

struct Replace {};

struct Placed {
    std::filesystem::path target;
};

struct Current {};

struct Replaced {
    std::string version_line;
};

using Placement = std::variant<Placed, Current, Replaced, Kept>;

/// The two questions asked of an installed program.
class Probe {
public:
    virtual ~Probe() = default;
    virtual std::optional<std::string> version_line(std::filesystem::path const& program) = 0;
    virtual bool signed_machine(std::filesystem::path const& program) = 0;
};

/// Runs the program: `--version` through the staged check (5 s), and the signature check
/// through the platform's verifier, which counts as "not signed" where it cannot run.
class Native final : public Probe {
public:
    std::optional<std::string> version_line(std::filesystem::path const& program) override;
    bool signed_machine(std::filesystem::path const& program) override;
};

/// Reads the installed program's version line against the app's own version: Replace only
/// for a clean release no newer than ours.
std::variant<Replace, Kept> judge(std::optional<std::string_view> line, std::string_view own);

/// Whether `a` is a lower version than `b`; texts that are no version give false.
bool older(std::string_view a, std::string_view b);

sys::Result<std::array<unsigned char, 32>> digest(std::filesystem::path const& path);

/// Copies `from` to a new file of a random name beside `target`, created exclusively without
/// following a link, flushed, mode 0755; returns its path. A failure leaves no file behind.
sys::Result<std::filesystem::path> write_copy(std::filesystem::path const& from,
                                              std::filesystem::path const& target);

/// Replaces `target` with a copy of `carried` in one rename.
sys::Result<void> replace(std::filesystem::path const& carried,
                          std::filesystem::path const& target);

/// Places `carried` at `home`/.local/bin/norvo.
sys::Result<Placement> cli(std::filesystem::path const& carried, std::filesystem::path const& home,
                           std::string_view own_version, bool release, Probe& probe);

}  // namespace norvo_app::place
