/*
 * Implements the app's operations on the computer by joining the fixed paths, the seams, the
 * control client and the remembered state. Most methods gather their inputs from these and hand
 * over to `setup`, `machine_service`, `account` or `ipc::app`, turning failures into a text or an
 * `IpcError`. Opening a page, a folder or the log ends in `open`, which runs xdg-open. The helper
 * line and the note are set from outside and read by `shell_info`, each under its own mutex.
 */
#include "app/host/app_system.hpp"

#include <fmt/format.h>
#include <variant>

#include "app/host/account.hpp"
#include "app/host/machine_service.hpp"
#include "app/host/permissions.hpp"
#include "app/host/setup.hpp"
#include "app/host/update_status.hpp"
#include "buildinfo/build_values.hpp"
#include "json/parse.hpp"
#include "machine/agreement/agreement.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host {

namespace {

namespace la = norvo_local_api;
namespace fs = std::filesystem;
using la::IpcCode;
using la::IpcError;

IpcError error(IpcCode code, std::string message) {
    return IpcError{code, std::move(message), std::nullopt};
}

// Blank text gives an empty string, which `open_page` treats like a missing token.
std::string trimmed(std::string_view s) {
    auto const blank = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blank);
    if (b == std::string_view::npos) {
        return {};
    }
    return std::string(s.substr(b, s.find_last_not_of(blank) - b + 1));
}

}  // namespace

AppSystem::AppSystem(AppPaths paths, AppSeams seams, std::string control_path,
                     std::shared_ptr<continuity::Tracker> tracker, bool no_ask)
    : paths_(std::move(paths))
    , seams_(seams)
    , control_(std::move(control_path))
    , tracker_(std::move(tracker))
    , no_ask_(no_ask) {}

void AppSystem::set_helper(std::string line) {
    std::lock_guard lock(helper_mutex_);
    helper_ = std::move(line);
}

void AppSystem::set_cli_note(std::optional<std::string> note) {
    std::lock_guard lock(note_mutex_);
    cli_note_ = std::move(note);
}

// A machine that answers on its socket runs, whatever its unit's state says (it may have been
// started by hand, or the unit may be restarting it).
bool AppSystem::answers() {
    // An error sent by the machine itself also proves that it is up, so `bridge::Machine` counts
    // as an answer. A `Down` result does not.
    auto r = control_.call("status.get", boost::json::object{});
    return r || std::holds_alternative<bridge::Machine>(r.error().v);
}

// "macos_bundle" needs a bundle beside the executable; a plain program on this system has none.
std::string AppSystem::artifact() const { return "development_executable"; }

Outcome<la::answer::app::AppShell> AppSystem::shell_info() {
    la::answer::app::AppShell s;
    auto const& build = norvo_buildinfo::BUILD;
    s.version = paths_.version;
    s.commit = std::string(build.commit);
    s.dirty = build.dirty;
    // Any word other than "release" is reported as a development build.
    s.kind = norvo_buildinfo::kind_word(build) == "release"
                 ? la::answer::machine::BuildKind::release
                 : la::answer::machine::BuildKind::dev;
    s.control_protocol = 1;
    s.helper_protocol = 1;
    if (paths_.executable) {
        s.executable = paths_.executable->string();
    }
    s.requirement = tracker_->requirement();
    // Signed means here that the tracker holds a requirement; `update_status` passes on the same
    // test.
    s.signed_ = s.requirement.has_value();
    s.config_dir = paths_.config_dir.string();
    s.log = paths_.log.string();
    {
        // The lock covers just the copy and is released before the socket call further down, so
        // `set_helper` does not wait for the machine.
        std::lock_guard lock(helper_mutex_);
        s.helper = helper_;
    }
    s.machine_label = std::string(machine_service::unit);
    // The socket is asked first, and the service manager is consulted only when no answer came
    // from it.
    s.machine_running = answers() || machine_service::running(seams_.commands);
    s.updates = *update_status();
    {
        std::lock_guard lock(note_mutex_);
        s.cli_note = cli_note_;
    }
    return s;
}

la::answer::app::StarMemory AppSystem::star() {
    // With nothing remembered yet, a default `StarMemory` is returned instead of an error.
    return tracker_->star().value_or(la::answer::app::StarMemory{});
}

void AppSystem::save_star(la::answer::app::StarMemory const& star) { tracker_->save_star(star); }

Outcome<la::answer::update::UpdateStatus> AppSystem::update_status() {
    return update_status::read(paths_.config_dir, tracker_->requirement().has_value(), artifact(),
                               paths_.version);
}

bool AppSystem::signin_needed() {
    auto text = norvo_platform::sys::read_file(paths_.config_dir / "machine.json");
    if (!text) {
        // A missing machine.json means sign-in is still needed. Another read error, such as
        // lacking permission, gives false, since it does not show that the user is signed out.
        return text.error().code == ENOENT;
    }
    auto v = norvo_json::parse(*text);
    // A file that does not parse or holds no object also counts as not needing sign-in.
    if (!v || !v->is_object()) {
        return false;
    }
    auto const* server = v->get_object().if_contains("server");
    // An object without `server`, or with it set to null, needs sign-in. Any other value is enough
    // here; its content is not looked at.
    return server == nullptr || server->is_null();
}

std::vector<std::string> AppSystem::agents_for_menu() {
    return setup::agents_for_menu(setup::links_of(paths_.config_dir), paths_.agents_dir);
}

std::optional<std::string> AppSystem::mcp_address() {
    auto links = setup::links_of(paths_.config_dir);
    if (!links) {
        return std::nullopt;
    }
    return links->mcp_endpoint;
}

// Two failures are told apart: the runner could not run xdg-open, or it ran and ended with a
// nonzero status. Callers pass page addresses as well as plain file paths.
std::expected<void, std::string> AppSystem::open(std::string const& address) {
    auto r = seams_.runner.run("/usr/bin/xdg-open", {address}, std::nullopt);
    if (!r) {
        return std::unexpected(fmt::format("xdg-open: {}", r.error()));
    }
    if (*r != 0) {
        return std::unexpected(fmt::format("xdg-open: exited with status {}", *r));
    }
    return {};
}

// Opens the connect page or the start page of the linked server, through the sign-in page when an
// owner token is stored. Without links there is no server to open and the caller gets that text.
std::expected<void, std::string> AppSystem::open_page(la::PageAt at) {
    auto links = setup::links_of(paths_.config_dir);
    if (!links) {
        return std::unexpected(setup::no_server_text());
    }
    std::string path = at == la::PageAt::connect ? "/m/all/agents/connect" : "/";
    // The token file is named after the host in the home page, so each host has its own. An
    // unreadable or blank file leads to the plain page below.
    auto token = norvo_platform::sys::read_file(
        paths_.owner_dir / fmt::format("{}.token", norvo_wire::links::host_of(links->home_page)));
    if (token && !trimmed(*token).empty()) {
        // The path travels as `next`, and the token follows the "#": browsers keep that part to
        // themselves and do not send it in the request.
        return open(fmt::format("{}?next={}#{}", links->sign_in_page, path, trimmed(*token)));
    }
    std::string home = links->home_page;
    // `path` starts with a slash, so those ending the home page are removed; "host/" and
    // "/m/all/agents/connect" would otherwise meet as "host//m".
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return open(home + path);
}

std::expected<void, std::string> AppSystem::reveal(la::Reveal what) {
    return open(what == la::Reveal::log ? paths_.log.string() : paths_.config_dir.string());
}

std::expected<la::answer::app::Restarted, std::string> AppSystem::restart_agent() {
    // The program path may be empty here, as `account::program` gives nothing when no regular file
    // is in place; it is passed on as it is.
    auto r =
        machine_service::restart_agent(seams_.commands, paths_.home, account::program(paths_.home),
                                       paths_.config_dir, paths_.default_config_dir);
    if (!r) {
        return std::unexpected(r.error());
    }
    return la::answer::app::Restarted{*r};
}

std::expected<void, std::string> AppSystem::copy_mcp() {
    auto mcp = mcp_address();
    if (!mcp) {
        return std::unexpected(setup::no_server_text());
    }
    return setup::copy(seams_.runner, *mcp);
}

void AppSystem::dismiss_banner() { tracker_->dismiss_banner(); }

void AppSystem::mark_onboarded() { tracker_->mark_onboarded(); }

std::string AppSystem::product_link(la::ProductLink which) {
    switch (which) {
        case la::ProductLink::repository:
            return seams_.product.repository;
        case la::ProductLink::sdk:
            return seams_.product.sdk;
        case la::ProductLink::sdk_docs:
            // This case leaves the switch for the shared return below, which also gives a value
            // outside the three cases a result.
            break;
    }
    return seams_.product.sdk_docs;
}

Outcome<boost::json::value> AppSystem::account(std::vector<std::string> const& args) {
    return account::run(paths_.home, paths_.config_dir, paths_.default_config_dir, args);
}

Outcome<boost::json::value> AppSystem::app_permissions() {
    return ipc::app::app_permissions(*this, *tracker_);
}

Outcome<la::answer::app::AppAgreement> AppSystem::app_agreement() {
    std::uint32_t required = seams_.product.agreement.version;
    // A failed load is an error, but an absent record is not: it gives an answer whose last field
    // is false.
    auto record = norvo_machine::agreement::load(paths_.config_dir);
    if (!record) {
        return std::unexpected(error(IpcCode::failed, record.error().message()));
    }
    // A newer acceptance covers an older requirement: with 3 required, a record of 4 passes and
    // one of 2 does not.
    return la::answer::app::AppAgreement{required, true, *record && (*record)->version >= required};
}

Outcome<la::answer::app::Asked> AppSystem::ask(la::AskParams const& p) {
    return ipc::app::ask(*this, seams_.prompt, p);
}

Outcome<void> AppSystem::open_settings(la::OpenSettingsParams const& p) {
    return ipc::app::open_settings(*this, p);
}

Outcome<la::answer::app::Copied> AppSystem::copy_setup(la::CopySetupParams const& p) {
    // The lambda captures by reference, which holds as long as `copy_setup` calls it before
    // returning and does not keep it.
    return ipc::app::copy_setup(p, [&](std::string_view agent) {
        return setup::copy_setup(paths_.config_dir, paths_.agents_dir, agent, seams_.runner);
    });
}

Outcome<la::answer::app::Accepted> AppSystem::accept_agreement(la::AcceptParams const& p) {
    std::uint32_t required = seams_.product.agreement.version;
    // Unlike the reading side, this wants the exact version. A page still showing version 2 when 3
    // is required is refused before anything is written.
    if (p.version != required) {
        return std::unexpected(
            error(IpcCode::bad_args, fmt::format("give `version`: {}", required)));
    }
    // The record is stamped with the current time, and success is reported only once the write has
    // worked.
    auto written =
        norvo_machine::agreement::accept(paths_.config_dir, std::chrono::system_clock::now());
    if (!written) {
        return std::unexpected(error(IpcCode::failed, written.error().message()));
    }
    return la::answer::app::Accepted{required};
}

Outcome<void> AppSystem::open_legal(la::OpenLegalParams const& p) {
    return ipc::app::open_legal(*this, seams_.product, p);
}

}  // namespace norvo_app_host
