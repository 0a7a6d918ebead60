#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "machine/selfupdate/accept.hpp"
#include "machine/selfupdate/install_lock.hpp"
#include "update-macos/app_bundle.hpp"
#include "update/file_system.hpp"

/// Putting an accepted release in place of the running program file.
namespace norvo_machine::selfupdate {

/// The signature check of a program. On Linux the file's digest stands for its requirement.
class Signer {
public:
    virtual ~Signer() = default;
    /// The program's designated requirement.
    virtual std::expected<std::string, std::string> requirement(
        std::filesystem::path const& program) const = 0;
};

/// `cdhash H"{sha256}"` of the file.
class DigestSigner final : public Signer {
public:
    std::expected<std::string, std::string> requirement(
        std::filesystem::path const& program) const override;
};

/// The version answer of `program --version`, trimmed; at most 10 s.
std::expected<std::string, std::string> run_version(std::filesystem::path const& program);

/// Nothing when the new requirement may replace the installed one, else the sentence.
std::optional<std::string> same_signer(std::string const& installed, std::string const& next);

/// "%Y-%m-%d %H:%M UTC", or the plain number beyond the calendar.
std::string utc(std::uint64_t unix_seconds);

/// What an installation uses of the world; tests replace members.
struct InstallDeps {
    std::shared_ptr<Signer const> signer = std::make_shared<DigestSigner>();
    std::function<std::expected<std::string, std::string>(std::filesystem::path const&)> version =
        run_version;
    norvo_update::FileSystem const* fs = &norvo_update::real_file_system();
    std::chrono::nanoseconds timeout = std::chrono::seconds(600);
    /// Whether the program is a single file or the copy a desktop app carries.
    Layout layout = program_layout;
    /// The app bundle's tools and its expected signer, and the pause while a window quits.
    norvo_update_macos::app_bundle::Tools tools{};
    norvo_update_macos::app_bundle::Signer app_signer{};
    norvo_update_macos::app_bundle::Sleep sleep{};
    /// The update lock of the configuration when the caller took it at its check; without it
    /// the install takes the lock itself.
    std::shared_ptr<InstallLock const> lock{};
};

/// The staged name of a version beside the program: ".norvo-{}.new".
std::filesystem::path staged_path(std::filesystem::path const& program, std::string const& version);
/// "{program}.prev".
std::filesystem::path kept_path(std::filesystem::path const& program);

/// Removes what a killed install left beside the program: staged downloads
/// (".norvo-{version}.new") and half copies of the kept program (its temporaries, and the
/// "{program}.prev.tmp" of older builds). For when no install runs: at start and as each
/// install begins. What cannot be removed stays.
void clear_leftovers(std::filesystem::path const& program,
                     norvo_update::FileSystem const& fs = norvo_update::real_file_system());

/// The work folder of an app update beside the app: ".norvo-update-{}".
std::filesystem::path work_folder(std::filesystem::path const& app, std::string const& version);

/// Downloads (or reads from the stage), checks, keeps the old program as ".prev", opens the
/// trial and replaces the program file. When the program is the copy a desktop app carries, the
/// app is replaced with it (the old one kept as "norvo.app.prev") and its window restarted. A
/// layout that must not be updated is refused with the decision's sentence, before anything is
/// fetched; then, unless `deps.lock` holds it already, the update lock is taken, and held by
/// another process the install answers its refusal and changes nothing. The installed version
/// text.
boost::asio::awaitable<std::expected<std::string, std::string>> install(
    std::filesystem::path config, std::filesystem::path program, Accepted accepted,
    InstallDeps deps = {});

}  // namespace norvo_machine::selfupdate
