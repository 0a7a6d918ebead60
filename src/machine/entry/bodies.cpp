/*
 * Supplies the fallback for every command body: each ignores its arguments, touches nothing and
 * returns the failure that `not_built` makes for its command. A derived class overrides the bodies
 * it can carry out, and whatever it leaves alone still answers with a clear text. Since the result
 * is a failure and not a status, the program ends with 1.
 */
#include "machine/entry/bodies.hpp"

#include <fmt/format.h>

namespace norvo_machine::entry {

// The command goes into the text as given, so callers pass it with its option: "update --now"
// gives "norvo update --now: this command is not built into this program yet".
Failure not_built(std::string_view command) {
    return Failure{
        fmt::format("norvo {}: this command is not built into this program yet", command)};
}

Status Bodies::config(std::filesystem::path const&, cli::ConfigCommand const&) {
    return std::unexpected(not_built("config"));
}

Status Bodies::capability(std::filesystem::path const&, std::span<std::byte const, 32>,
                          cli::CapabilityCommand const&) {
    return std::unexpected(not_built("capability"));
}

Status Bodies::expose(std::filesystem::path const&, cli::ExposeArgs const&) {
    return std::unexpected(not_built("expose"));
}

Status Bodies::service(norvo_platform::Facts const&, cli::ServiceCommand const&) {
    return std::unexpected(not_built("service"));
}

Status Bodies::update_status(std::filesystem::path const&,
                             std::optional<std::filesystem::path> const&) {
    return std::unexpected(not_built("update --status"));
}

Status Bodies::update_now(std::filesystem::path const&) {
    return std::unexpected(not_built("update --now"));
}

Status Bodies::update(std::filesystem::path const&, bool check) {
    // One body serves two spellings, so the flag picks the one to name.
    return std::unexpected(not_built(check ? "update --check" : "update"));
}

Status Bodies::update_from(std::filesystem::path const&, std::filesystem::path const&, bool) {
    return std::unexpected(not_built("update --from"));
}

Status Bodies::setup(norvo_platform::Facts const&, identity::Identity const&,
                     cli::Command::Setup const&) {
    return std::unexpected(not_built("setup"));
}

std::expected<std::string, Failure> Bodies::setup_menu() {
    // Carries the same text as `setup`, although success here would be a string and not a status.
    return std::unexpected(not_built("setup"));
}

Status Bodies::signin(norvo_platform::Facts const&, identity::Identity const&,
                      cli::SigninStep const&) {
    return std::unexpected(not_built("signin"));
}

Status Bodies::signout(norvo_platform::Facts const&, identity::Identity const&) {
    return std::unexpected(not_built("signout"));
}

// The keychain pointer is never read here, so null is fine.
Status Bodies::uninstall(norvo_platform::Facts const&, norvo_keystore::KeyStorePtr const&, bool) {
    return std::unexpected(not_built("uninstall"));
}

Status Bodies::run(norvo_platform::Facts const&, identity::Identity const&,
                   cli::Command::Run const&, bool) {
    return std::unexpected(not_built("run"));
}

}  // namespace norvo_machine::entry
