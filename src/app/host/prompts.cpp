/*
 * Checks and carries out the app's small requests: opening a legal page or a settings link, asking
 * for a permission, and copying an agent's setup. Each handler tests its arguments first and
 * answers `bad_args`, or `failed` for a legal page without an address, before it touches the
 * system. The real work is left to the `System`, the `PermissionPrompt` or the `copy` function
 * handed in, and an error text from opening or copying is passed on as `failed`.
 */
#include "app/host/prompts.hpp"

#include <fmt/format.h>

#include "app/host/texts.hpp"
#include "base/white_space.hpp"
#include "local-api/detail/record.hpp"

namespace norvo_app_host::ipc::app {

namespace {

namespace la = norvo_local_api;
using la::IpcCode;
using la::IpcError;

IpcError error(IpcCode code, std::string message) {
    return IpcError{code, std::move(message), std::nullopt};
}

}  // namespace

std::optional<std::string> legal_url(norvo_product::Product const& product, la::LegalPage which) {
    // Stays null for a value outside the enum, which is then answered like an empty address: none.
    std::string const* url = nullptr;
    switch (which) {
        case la::LegalPage::terms:
            url = &product.legal.terms;
            break;
        case la::LegalPage::privacy:
            url = &product.legal.privacy;
            break;
        case la::LegalPage::security:
            url = &product.legal.security;
            break;
        case la::LegalPage::cookies:
            url = &product.legal.cookies;
            break;
        case la::LegalPage::agreement:
            url = &product.agreement.full;
            break;
    }
    if (url == nullptr || url->empty()) {
        return std::nullopt;
    }
    return *url;
}

// The prefix match is case-sensitive, and the length limit is exclusive: 199 bytes pass, 200 do
// not.
bool settings_link_allowed(std::string_view url) {
    return url.starts_with("x-apple.systempreferences:com.apple.") && url.size() < 200 &&
           norvo_base::find_space(url).second == 0;
}

Outcome<void> open_legal(System& system, norvo_product::Product const& product,
                         la::OpenLegalParams const& p) {
    auto url = legal_url(product, p.which);
    if (!url) {
        return std::unexpected(error(IpcCode::failed, fmt::format("product.toml names no {} page",
                                                                  la::detail::word(p.which))));
    }
    if (auto opened = system.open(*url); !opened) {
        return std::unexpected(error(IpcCode::failed, opened.error()));
    }
    return {};
}

Outcome<void> open_settings(System& system, la::OpenSettingsParams const& p) {
    // Without a settings app to link to (Linux), no link is opened.
    if (texts.open_settings.empty() || !settings_link_allowed(p.url)) {
        return std::unexpected(error(IpcCode::bad_args, std::string(texts.settings_refused)));
    }
    if (auto opened = system.open(p.url); !opened) {
        return std::unexpected(error(IpcCode::failed, opened.error()));
    }
    return {};
}

Outcome<la::answer::app::Asked> ask(System& system, PermissionPrompt& prompt,
                                    la::AskParams const& p) {
    // Checked before `no_ask`, so a wrong id is `bad_args` even in a run that never asks. It also
    // lets the choice below take any id other than "screen" as "accessibility".
    if (p.id != "screen" && p.id != "accessibility") {
        return std::unexpected(error(IpcCode::bad_args, "give `id`: screen or accessibility"));
    }
    // Must stand before the calls on `prompt`, which may put a dialog on the screen.
    if (system.no_ask()) {
        return std::unexpected(error(IpcCode::ask_refused, "this run was started with --no-ask"));
    }
    bool granted = p.id == "screen" ? prompt.screen() : prompt.accessibility();
    // A permission that was not granted is still a successful answer, with `granted` false.
    return la::answer::app::Asked{p.id, granted};
}

Outcome<la::answer::app::Copied> copy_setup(
    la::CopySetupParams const& p,
    std::function<std::expected<void, std::string>(std::string_view)> const& copy) {
    if (p.agent.empty()) {
        return std::unexpected(error(IpcCode::bad_args, "give `agent`"));
    }
    if (auto copied = copy(p.agent); !copied) {
        return std::unexpected(error(IpcCode::failed, copied.error()));
    }
    return la::answer::app::Copied{true};
}

}  // namespace norvo_app_host::ipc::app
