/*
 * Carries the app's status over to the platform's menu, repeating the icon and the agent items
 * only when they change. `apply` sets the texts and enabled states each time, then passes on to
 * `show` and `set_agents`, which compare with what was last drawn or listed and return early if it
 * is equal. The billing item is put in and taken out as the status changes, and the address kept
 * for it doubles as the mark that it is in the menu.
 */
#include "app/tray/tray.hpp"

#include <fmt/format.h>

#include "app/tray/icon.hpp"

namespace norvo_app::tray {

std::string icon_name(shell::Light light, bool dark) {
    std::string_view word = "grey";
    switch (light) {
        case shell::Light::green:
            word = "green";
            break;
        case shell::Light::amber:
            word = "amber";
            break;
        case shell::Light::red:
            word = "red";
            break;
        case shell::Light::grey:
            break;
    }
    return fmt::format("norvo-{}-{}", word, dark ? "dark" : "light");
}

void Tray::show(shell::Light light) {
    bool const dark = surface_->dark();
    // `drawn_` is empty before the first call, so that one draws in any case; later ones need
    // another light or a switch between a dark and a light menu bar.
    if (drawn_ && drawn_->first == light && drawn_->second == dark) {
        return;
    }
    auto const image = icon(light, dark);
    (void)surface_->set_icon(icon_name(light, dark), image);
    drawn_ = std::pair{light, dark};
}

void Tray::set_agents(std::vector<std::string> const& names) {
    // Without items even an equal list goes on, so the first empty list gets its placeholder.
    if (names == agents_ && !agent_items_.empty()) {
        return;
    }
    for (auto handle : agent_items_) {
        (void)surface_->remove_agent(handle);
    }
    agent_items_.clear();
    for (auto const& name : names) {
        if (auto handle = surface_->append_agent(name, fmt::format("agent:{}", name), true)) {
            agent_items_.push_back(*handle);
        }
    }
    if (names.empty()) {
        if (auto handle = surface_->append_agent(std::string(no_agents), std::nullopt, false)) {
            agent_items_.push_back(*handle);
        }
    }
    agents_ = names;
}

void Tray::apply(shell::Light light, std::string const& headline, std::string const& version_line,
                 shell::loop::TrayView const& view) {
    auto const titled = fmt::format("norvo: {}", headline);
    (void)surface_->set_text(Slot::title, titled);
    for (auto slot : {Slot::pause, Slot::copy_mcp, Slot::page, Slot::agents}) {
        (void)surface_->set_enabled(slot, !view.signed_out);
    }
    (void)surface_->set_text(Slot::account, view.signed_out ? "Sign in to NORVO…" : "Sign out…");
    if (view.billing && !view.signed_out) {
        (void)surface_->set_text(Slot::billing, view.billing->label);
        if (!billing_) {
            // Above the last two items: with 13 in the menu the position is 11. With fewer than
            // two the unsigned subtraction would wrap, hence 0.
            auto const n = surface_->count();
            if (surface_->insert(Slot::billing, n >= 2 ? n - 2 : 0)) {
                // Set only after the insert worked, so a refused one is tried again at the next
                // apply.
                billing_ = view.billing->url;
            }
        } else {
            billing_ = view.billing->url;
        }
    } else if (billing_) {
        (void)surface_->remove(Slot::billing);
        billing_.reset();
    }
    (void)surface_->set_text(Slot::version, version_line);
    (void)surface_->set_tooltip(titled);
    (void)surface_->set_text(Slot::pause,
                             view.paused ? "Paused: open norvo to resume…" : "Pause access");
    show(light);
    set_agents(view.agents);
}

bool Tray::set_stage_item(bool shown) {
    return shown ? surface_->insert(Slot::stage_stop, 0) : surface_->remove(Slot::stage_stop);
}

}  // namespace norvo_app::tray
