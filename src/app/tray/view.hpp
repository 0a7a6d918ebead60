#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/loop.hpp"
#include "buildinfo/build_values.hpp"

/// The words and colour the tray, the page and the status command show for the machine's
/// status as the app last read it (none: the machine did not answer).
namespace norvo_app::view {

using Status = shell::loop::Status;

shell::Headline headline(Status const& status);

/// "NORVO 0.1.24 (0123456) · update available · window 0.1.25" and its shorter forms; `own` is
/// this app's build.
std::string version_line(Status const& status, norvo_buildinfo::BuildValues const& own);

/// The account item's label and address, when the status names an account page.
std::optional<shell::loop::Billing> billing(Status const& status);

/// The three above for the event loop, with this program's build.
class StatusWords final : public shell::loop::Words {
public:
    explicit StatusWords(norvo_buildinfo::BuildValues const& own = norvo_buildinfo::BUILD)
        : own_(own) {}

    shell::Headline headline(Status const& status) override { return view::headline(status); }

    std::string version_line(Status const& status) override {
        return view::version_line(status, own_);
    }

    std::optional<shell::loop::Billing> billing(Status const& status) override {
        return view::billing(status);
    }

private:
    norvo_buildinfo::BuildValues own_;
};

}  // namespace norvo_app::view
