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
};

/// The staged name of a version beside the program: ".norvo-{}.new".
std::filesystem::path staged_path(std::filesystem::path const& program, std::string const& version);
/// "{program}.prev".
std::filesystem::path kept_path(std::filesystem::path const& program);

/// Downloads (or reads from the stage), checks, keeps the old program as ".prev", opens the
/// trial and replaces the program file. The installed version text.
boost::asio::awaitable<std::expected<std::string, std::string>> install(
    std::filesystem::path config, std::filesystem::path program, Accepted accepted,
    InstallDeps deps = {});

}  // namespace norvo_machine::selfupdate
