#include "app/shell/status_words.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "buildinfo/short_commit.hpp"
#include "local-api/detail/record.hpp"

namespace norvo_app::shell {

namespace machine = norvo_local_api::answer::machine;

std::string_view light_name(Light light) {
    switch (light) {
        case Light::green:
            return "green";
        case Light::amber:
            return "amber";
        case Light::red:
            return "red";
        case Light::grey:
            break;
    }
    return "grey";
}

Headline status_headline(loop::Status const& status) {
    if (!status) {
        return headline(nullptr);
    }
    // One reading of the status for the typed and the untyped callers.
    auto value = boost::json::parse(norvo_local_api::to_json(*status));
    return headline(&value);
}

std::string version_line(loop::Status const& status, Build const& own) {
    auto own_short = norvo_buildinfo::short_commit(own.commit);
    if (!status) {
        return own_short ? fmt::format("NORVO {} ({})", own.version, *own_short)
                         : fmt::format("NORVO {}", own.version);
    }
    std::string line = fmt::format("NORVO {}", status->version.value_or("?"));
    std::optional<std::string_view> short_commit;
    if (status->commit) {
        short_commit = norvo_buildinfo::short_commit(*status->commit);
    }
    if (short_commit) {
        line += fmt::format(" ({})", *short_commit);
    }
    if (status->kind == machine::BuildKind::dev) {
        line += " · dev build";
    } else if (status->update) {
        std::string_view word;
        switch (status->update->state) {
            case machine::MachineUpdateState::up_to_date:
                word = "up to date";
                break;
            case machine::MachineUpdateState::available:
                word = "update available";
                break;
            case machine::MachineUpdateState::installed:
                word = "updating";
                break;
            case machine::MachineUpdateState::skipped:
                word = "update skipped";
                break;
            case machine::MachineUpdateState::put_back:
                word = "put back";
                break;
            case machine::MachineUpdateState::failed:
                // Its own check failed: the Updates box says why.
                word = "update check failed";
                break;
            case machine::MachineUpdateState::unknown:
                break;
        }
        if (!word.empty()) {
            line += fmt::format(" · {}", word);
        }
    }
    if (short_commit && own_short && *short_commit != *own_short) {
        line += fmt::format(" · window {}", own.version);
    }
    return line;
}

std::optional<loop::Billing> billing(loop::Status const& status) {
    if (!status || !status->link || !status->link->contour || !status->link->contour->plan) {
        return std::nullopt;
    }
    auto const& account = status->link->contour->plan->account;
    if (!account || account->url.empty()) {
        return std::nullopt;
    }
    return loop::Billing{fmt::format("Account and billing ({})…", account->email), account->url};
}

norvo_app_host::Headline PageWords::headline(loop::Status const& status) {
    auto h = status_headline(status);
    return {std::string(light_name(h.light)), h.text};
}

}  // namespace norvo_app::shell
