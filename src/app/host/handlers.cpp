/*
 * Answers window calls by asking the machine's control service through `call_as` and `forward`,
 * then shaping what comes back. The status and agent answers are gathered from several sources and
 * survive the loss of some of them. Resuming, changing the ceiling and approving first go through
 * `present`, which asks the person and then fetches a nonce that the real call carries. No state
 * is kept here; everything is reached through the `System` passed in.
 */
#include "app/host/handlers.hpp"

#include <fmt/format.h>

#include "app/host/texts.hpp"
#include "local-api/control_args.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host::ipc::app {

namespace {

namespace json = boost::json;
using norvo_local_api::IpcCode;
using norvo_local_api::IpcError;
namespace machine = norvo_local_api::answer::machine;
namespace control = norvo_local_api::answer::control;

IpcError error(IpcCode code, std::string message) {
    return IpcError{code, std::move(message), std::nullopt};
}

}  // namespace

std::string blocking_text(machine::BlockingItem const& item) {
    if (item.kind == "paused") {
        return "Agents are paused. Resuming needs a person at this computer.";
    }
    if (item.kind == "over_plan") {
        // All three values must be present, or the general sentence below is used. The sentence
        // names the limit before the count: allowed 3 and used 4 read "allows 3 computers and it
        // has 4".
        if (item.plan && item.used && item.allowed) {
            return fmt::format(
                "This computer is not joining: the contour's {} plan allows {} computers and it "
                "has {}. Remove one on the page or change the plan.",
                *item.plan, *item.allowed, *item.used);
        }
        return "This contour is over its plan. Remove a computer or change the plan.";
    }
    if (item.kind == "permission") {
        return fmt::format("{} is not granted.", item.label.value_or("A required permission"));
    }
    if (item.kind == "link_failed") {
        return fmt::format("The link cannot work: {}",
                           item.reason.value_or("fix the server address"));
    }
    if (item.kind == "link_refused") {
        return "The server does not know this machine yet. Copy its key and allow it there.";
    }
    // A kind not matched above still gets a sentence, so its item is not shown blank.
    return "Something needs attention.";
}

norvo_local_api::answer::app::AppStatus app_status(System& system) {
    norvo_local_api::answer::app::AppStatus out;
    auto status = call_as<machine::StatusGet>(system, "status.get", json::object{});
    std::optional<machine::StatusGet> got;
    if (status) {
        got = std::move(*status);
    }
    // Computed before the failure check because the views accept an empty status, so the header is
    // filled in even when the machine did not answer.
    Headline h = system.views().headline(got);
    out.light = h.light;
    out.headline = h.text;
    out.version_line = system.views().version_line(got);
    if (!got) {
        out.reachable = false;
        // Reading the error is valid here: `got` is empty only when the call failed.
        out.error = status.error().message;
        return out;
    }
    // The last action is an extra: if this call fails or gives no lines, the field stays unset and
    // the status still counts as reachable.
    auto tail = forward<control::AuditTail>(
        system, "audit.tail", norvo_local_api::control_args(norvo_local_api::AuditTailParams{1}));
    if (tail && !tail->lines.empty()) {
        out.last_action = tail->lines.back();
    }
    for (auto const& item : got->blocking) {
        out.blocking.push_back({item.kind, item.action, blocking_text(item), item.id});
    }
    out.reachable = true;
    // Moved last, since the loop above still reads `got->blocking`.
    out.status = std::move(got);
    return out;
}

answer::AppAgents app_agents(System& system) {
    answer::AppAgents out;
    // A failed call leaves the pairs empty instead of failing the whole answer; tokens and address
    // are still filled in.
    if (auto pairs = call_as<control::PairsList>(system, "pairs.list", json::object{})) {
        out.pairs = std::move(pairs->pairs);
    }
    out.tokens = system.agents_for_menu();
    out.mcp = system.mcp_address();
    return out;
}

Outcome<std::string> present(System& system, std::string_view reason, std::string_view label) {
    // `label` opens the sentence, so callers pass a phrase that can stand as its subject, such as
    // "Resuming agents"; `reason` goes to the prompt instead.
    auto refuse = [&](std::string_view why) {
        return std::unexpected(
            error(IpcCode::needs_presence,
                  fmt::format("{} needs {} ({})", label, texts.presence_needs, why)));
    };
    if (system.no_ask()) {
        return refuse("this run was started with --no-ask");
    }
    // The prompt comes before the challenge, so a person who refuses or lets the 60 seconds pass
    // causes no nonce to be requested.
    if (auto asked = system.presence().ask(reason, std::chrono::seconds(60)); !asked) {
        return refuse(asked.error());
    }
    auto ok = system.control().call("presence.challenge", json::object{});
    if (!ok) {
        return std::unexpected(std::move(ok).error().to_ipc_error());
    }
    auto challenge = norvo_local_api::read_answer<answer::Challenge>("presence.challenge", *ok);
    if (!challenge) {
        return std::unexpected(std::move(challenge).error());
    }
    return std::move(challenge->nonce);
}

Outcome<control::ControlState> resume(System& system) {
    auto nonce = present(system, fmt::format("Resume agents on {}", texts.here), "Resuming agents");
    if (!nonce) {
        return std::unexpected(std::move(nonce).error());
    }
    // Resuming has no parameters of its own, so the object holding the nonce is built by hand
    // here; the two handlers below give theirs to `control_args`.
    json::object args{{"presence", json::object{{"nonce", *nonce}}}};
    return call_as<control::ControlState>(system, "control.resume", args);
}

Outcome<control::Ceiling> apply_ceiling(System& system,
                                        norvo_local_api::CeilingApplyParams const& p) {
    auto nonce = present(system, fmt::format("Change what agents may do on {}", texts.here),
                         "Changing what agents may do");
    if (!nonce) {
        return std::unexpected(std::move(nonce).error());
    }
    return call_as<control::Ceiling>(system, "ceiling.apply",
                                     norvo_local_api::control_args(p, *nonce));
}

Outcome<norvo_local_api::answer::capabilities::CapabilityApproved> approve(
    System& system, norvo_local_api::CapabilityApproveParams const& p) {
    // The prompt names the function, so the person sees which one they are agreeing to.
    auto nonce = present(system, fmt::format("Let agents run {} on {}", p.name, texts.here),
                         "Approving a function");
    if (!nonce) {
        return std::unexpected(std::move(nonce).error());
    }
    return call_as<norvo_local_api::answer::capabilities::CapabilityApproved>(
        system, "capabilities.approve", norvo_local_api::control_args(p, *nonce));
}

Outcome<norvo_local_api::answer::app::SigninAnswer> signed_in(System& system,
                                                              Outcome<json::value> printed) {
    using norvo_local_api::answer::app::SigninAnswer;
    using norvo_local_api::answer::app::SigninState;
    if (!printed) {
        return std::unexpected(std::move(printed).error());
    }
    json::object const* o = printed->if_object();
    json::value const* state = o != nullptr ? o->if_contains("state") : nullptr;
    // The tests run in this order because `get_string` needs a value known to be a string. Only
    // two states pass, which lets the two-way choice further down treat anything but "added" as
    // the second factor.
    if (state == nullptr || !state->is_string() ||
        (state->get_string() != "added" && state->get_string() != "second_factor")) {
        return std::unexpected(
            error(IpcCode::bad_answer, "norvo signin answered in a shape this app does not read"));
    }
    // A field that is absent or not a string becomes an empty optional; only a bad `state` makes
    // the whole answer an error.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        json::value const* v = o->if_contains(key);
        if (v != nullptr && v->is_string()) {
            return std::string(v->get_string());
        }
        return std::nullopt;
    };
    SigninAnswer out;
    out.state = state->get_string() == "added" ? SigninState::added : SigninState::second_factor;
    out.attempt = text("attempt");
    out.base_url = text("base_url");
    out.contour_name = text("contour_name");
    // Only a finished sign-in restarts the agent. The restart's result is dropped, so the answer
    // stays "added" even if the restart fails.
    if (out.state == SigninState::added) {
        (void)system.restart_agent();
    }
    return out;
}

std::string process_name(std::string_view comm, std::string_view cmdline) {
    constexpr std::size_t comm_bytes = 15;
    if (comm.size() < comm_bytes) {
        return std::string(comm);
    }
    // With no NUL, `find` gives `npos` and the whole text is taken as the first word.
    std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) {
        first.remove_prefix(slash + 1);
    }
    // For example, "gnome-terminal-" has 15 bytes and "/usr/libexec/gnome-terminal-server" yields
    // a longer name that begins with it, so the full name is returned. A script run by an
    // interpreter has the interpreter as first word, which fails the prefix test and keeps `comm`.
    if (first.size() > comm.size() && first.starts_with(comm)) {
        return std::string(first);
    }
    return std::string(comm);
}

Outcome<norvo_local_api::answer::control::LocalProcesses> processes(System& system) {
    auto list =
        forward<norvo_local_api::answer::control::LocalProcesses>(system, "processes.snapshot");
    if (!list) {
        return list;
    }
    for (auto& row : list->rows) {
        // Shorter names were not cut, so their command line need not be read. The number must
        // agree with `comm_bytes` in `process_name`.
        if (row.name.size() < 15) {
            continue;
        }
        // The rows are this user's processes; one that has ended keeps its cut name.
        if (auto line = norvo_platform::sys::read_file(std::filesystem::path("/proc") /
                                                       std::to_string(row.pid) / "cmdline")) {
            row.name = process_name(row.name, *line);
        }
    }
    return list;
}

}  // namespace norvo_app_host::ipc::app
