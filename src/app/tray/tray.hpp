#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/loop.hpp"

/// The menu-bar item: its icon, tooltip and menu brought up to date from the machine's status.
namespace norvo_app::tray {

/// The menu items the tray changes after the menu is built.
enum class Slot : std::uint8_t {
    title,
    version,
    pause,
    copy_mcp,
    agents,  // the submenu's own item
    page,
    account,
    billing,
    stage_stop,
};

/// The text of the agents submenu's one item while no agent holds a token.
inline constexpr std::string_view no_agents = "No agent has a token yet";

/// What the tray needs of the platform; every change gives false when it was refused.
class Surface {
public:
    virtual ~Surface() = default;
    virtual bool set_text(Slot slot, std::string const& text) = 0;
    virtual bool set_enabled(Slot slot, bool enabled) = 0;
    /// The number of items in the top menu.
    virtual std::size_t count() = 0;
    virtual bool insert(Slot slot, std::size_t position) = 0;
    virtual bool remove(Slot slot) = 0;
    /// Appends an item to the agents submenu; its handle, or none when refused. An item with an
    /// identifier posts it when clicked.
    virtual std::optional<std::uint64_t> append_agent(std::string const& text,
                                                      std::optional<std::string> const& id,
                                                      bool enabled) = 0;
    virtual bool remove_agent(std::uint64_t handle) = 0;
    /// Sets the icon; `name` stands for this picture alone.
    virtual bool set_icon(std::string const& name, std::span<std::uint8_t const> rgba) = 0;
    virtual bool set_tooltip(std::string const& text) = 0;
    /// Whether the menu bar is dark now.
    virtual bool dark() = 0;
};

class Tray final : public shell::loop::Tray {
public:
    explicit Tray(std::unique_ptr<Surface> surface) : surface_(std::move(surface)) {}

    void show(shell::Light light) override;
    void set_agents(std::vector<std::string> const& names) override;
    void apply(shell::Light light, std::string const& headline, std::string const& version_line,
               shell::loop::TrayView const& view) override;

    std::optional<std::string> billing_address() const override { return billing_; }

    bool set_stage_item(bool shown) override;

    Surface& surface() { return *surface_; }

private:
    std::unique_ptr<Surface> surface_;
    std::vector<std::string> agents_;
    std::vector<std::uint64_t> agent_items_;
    std::optional<std::string> billing_;
    std::optional<std::pair<shell::Light, bool>> drawn_;
};

/// The icon's name for a light and a darkness: "norvo-green-dark" and the like.
std::string icon_name(shell::Light light, bool dark);

}  // namespace norvo_app::tray
