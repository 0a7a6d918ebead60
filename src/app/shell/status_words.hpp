#pragma once

#include <optional>
#include <string>

#include "app/host/host.hpp"
#include "app/shell/health.hpp"
#include "app/shell/loop.hpp"

/// The words and colour of the machine's state, the same for the tray, the page and the
/// status command.
namespace norvo_app::shell {

std::string_view light_name(Light light);

/// The headline of a typed status.
Headline status_headline(loop::Status const& status);

/// "NORVO {version} ({short commit}) · {state}", and " · window {own version}" when the app
/// runs another commit than the machine. `own` is the app's build.
std::string version_line(loop::Status const& status, Build const& own);

/// The account and billing offer of a status whose plan names an account address.
std::optional<loop::Billing> billing(loop::Status const& status);

/// The three above, for the loop.
class StatusWords final : public loop::Words {
public:
    explicit StatusWords(Build own) : own_(std::move(own)) {}

    Headline headline(loop::Status const& status) override { return status_headline(status); }

    std::string version_line(loop::Status const& status) override {
        return shell::version_line(status, own_);
    }

    std::optional<loop::Billing> billing(loop::Status const& status) override {
        return shell::billing(status);
    }

private:
    Build own_;
};

/// The same words for the page's `app.status`.
class PageWords final : public norvo_app_host::Views {
public:
    explicit PageWords(Build own) : own_(std::move(own)) {}

    norvo_app_host::Headline headline(loop::Status const& status) override;

    std::string version_line(loop::Status const& status) override {
        return shell::version_line(status, own_);
    }

private:
    Build own_;
};

}  // namespace norvo_app::shell
