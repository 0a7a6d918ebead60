#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/host.hpp"
#include "wire/server_links.hpp"

/// The server's addresses as this machine knows them, and the setup texts the app copies for
/// coding agents.
namespace norvo_app_host::setup {

/// From "status.json" (its contour's base_url, else its server) and "machine.json" (its
/// server) in the config folder; none when no address is known.
std::optional<norvo_wire::links::Links> links_of(std::filesystem::path const& config_dir);

/// The same from the two files' texts (none: the file is missing).
std::optional<norvo_wire::links::Links> links_of_texts(std::optional<std::string_view> status,
                                                       std::optional<std::string_view> machine);

/// The agents holding a token for the server host in `agents_dir`, sorted.
std::vector<std::string> agents_for_menu(std::optional<norvo_wire::links::Links> const& links,
                                         std::filesystem::path const& agents_dir);

/// `text` as a TOML basic string, quotes included.
std::string toml_basic(std::string_view text);

/// The text pasted into a shell or config file to connect `agent`; the address and token are
/// quoted for where they land.
std::string setup_text(std::string_view agent, std::string_view mcp, std::string_view token);

/// Puts `text` on the clipboard with xclip.
std::expected<void, std::string> copy(Runner& runner, std::string const& text);

/// The setup of one agent, from its token file, onto the clipboard.
std::expected<void, std::string> copy_setup(std::filesystem::path const& config_dir,
                                            std::filesystem::path const& agents_dir,
                                            std::string_view agent, Runner& runner);

/// The failure text when no server address is known.
std::string no_server_text();

}  // namespace norvo_app_host::setup
