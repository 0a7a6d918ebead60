/*
 * Reads the output of launchctl print as evidence about a job, and runs launchctl commands. A
 * finished print goes through parse_print_result, which separates a parsed job, a job that does
 * not exist (an empty optional) and a failure. observation_for then joins the evidence with a
 * declaration digest for the reconcile code, and records what it can't establish as unknown
 * instead of failing. Commands go through SystemLaunchd::execute to run_launchctl, with retries
 * for bootstrap alone.
 */
#include "lifecycle/launchd_job.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "lifecycle/launchd_proof.hpp"
#include "platform/os_error.hpp"

namespace norvo_lifecycle::launchd {

namespace {

using norvo_base::trim_space;
using reconcile::ProcessOwner;

// Unsigned decimal as the strict integer reader of the other side reads it: one leading "+".
std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    // Only one sign is removed, so "+7" is 7 while "++7" fails on its second sign. A lone "+" is
    // reported as an invalid digit, not as an empty string.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return std::unexpected("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("invalid digit found in string");
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Overflow is noted and the scan goes on, so a bad character further along decides the
        // message: "99999999999x" is an invalid digit, not a number too large. Capping the value
        // just above the 32-bit range keeps the next multiplication within 64 bits, however long
        // the text is.
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull + 1;
        }
    }
    if (overflow) {
        return std::unexpected("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The "<=" gives a last empty line after a final newline: "a\n" yields "a" and "", and an
    // empty text yields one empty line. The lines are views into the text, which must outlive
    // them.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::string optional_text(std::optional<std::string> const& value) {
    return value ? fmt::format("Some({})", norvo_base::quoted(*value)) : std::string("None");
}

// "Could not find service \"NAME\" in domain for DOMAIN", DOMAIN "system" or "user gui: N".
bool is_not_found_line(std::string_view line) {
    constexpr std::string_view prefix = "Could not find service \"";
    constexpr std::string_view separator = "\" in domain for ";
    if (!line.starts_with(prefix)) {
        return false;
    }
    auto rest = line.substr(prefix.size());
    auto at = rest.find(separator);
    if (at == std::string_view::npos) {
        return false;
    }
    auto name = rest.substr(0, at);
    auto domain = rest.substr(at + separator.size());
    if (!validate_label(name)) {
        return false;
    }
    if (domain == "system") {
        return true;
    }
    constexpr std::string_view user = "user gui: ";
    if (!domain.starts_with(user)) {
        return false;
    }
    auto number = domain.substr(user.size());
    // parse_u32 would accept a sign, so it is refused here: "user gui: 501" matches and "user gui:
    // +501" does not. The empty check must come first, because front() needs a character.
    if (number.empty() || number.front() == '+') {
        return false;
    }
    return parse_u32(number).has_value();
}

}  // namespace

std::expected<LaunchdJobEvidence, std::string> LaunchdJobEvidence::parse(std::string_view text) {
    LaunchdJobEvidence evidence;
    bool saw_state = false;
    std::size_t number = 0;
    for (auto raw : lines_of(text)) {
        ++number;
        auto line = trim_space(raw);
        // Splits at the first "=", so a value may itself contain one. Lines without any are
        // skipped but still counted, which keeps the line number in the pid error right.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        auto key = trim_space(line.substr(0, eq));
        auto value = trim_space(line.substr(eq + 1));
        if (key == "state") {
            evidence.state = std::string(value);
            // A line "state =" counts as seen, with an empty state that runtime() later rejects as
            // unsupported.
            saw_state = true;
        } else if (key == "path") {
            evidence.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else if (key == "program") {
            evidence.program = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else if (key == "pid") {
            auto pid = parse_u32(value);
            if (!pid) {
                return std::unexpected(fmt::format("invalid launchd pid {} on line {}: {}", value,
                                                   number, pid.error()));
            }
            // A pid of 0 means no process, which lets runtime() still report a stopped job.
            evidence.pid = *pid == 0 ? std::nullopt : std::optional<std::uint32_t>(*pid);
        }
    }
    if (!saw_state) {
        return std::unexpected(std::string("launchctl print is missing state"));
    }
    return evidence;
}

ProcessOwner LaunchdJobEvidence::owner_for(std::string_view expected) const {
    if (!program) {
        return ProcessOwner::unknown;
    }
    // A different program gives unknown, the same answer as no program at all; only a matching
    // path proves ownership.
    return reconcile::same_path(*program, expected) ? ProcessOwner::declared
                                                    : ProcessOwner::unknown;
}

std::expected<reconcile::RuntimeState, std::string> LaunchdJobEvidence::runtime(
    ProcessOwner owner) const {
    if (state == "running" || state == "launching" || state == "spawn throttle") {
        return reconcile::RuntimeRunning{.pid = pid, .owner = owner};
    }
    // A stopped state counts only without a pid. "waiting" with pid 412 contradicts itself and
    // ends in the error below, while a running state is accepted with or without a pid.
    if ((state == "exited" || state == "waiting" || state == "not running") && !pid) {
        return reconcile::RuntimeStopped{};
    }
    return std::unexpected(fmt::format("unsupported launchd state {}", state));
}

reconcile::UnitObservation LaunchdJobEvidence::observation_for(
    std::optional<std::string> const& digest, std::string_view expected_program) const {
    reconcile::UnitObservation observation;
    // The path only has to be there: its text is not compared, and the digest alone becomes the
    // declaration's identity.
    if (digest && path) {
        observation.declaration = reconcile::DeclarationPresent{*digest};
    } else {
        observation.declaration =
            reconcile::DeclarationUnknown{"launchd declaration identity was not proven"};
    }
    auto state = runtime(owner_for(expected_program));
    if (state) {
        observation.runtime = std::move(*state);
    } else {
        observation.runtime = reconcile::RuntimeUnknown{std::move(state).error()};
    }
    return observation;
}

std::string LaunchdJobEvidence::debug_text() const {
    return fmt::format("LaunchdJobEvidence {{ state: {}, pid: {}, path: {}, program: {} }}",
                       norvo_base::quoted(state), reconcile::optional_pid_text(pid),
                       optional_text(path), optional_text(program));
}

std::string debug_text(std::optional<LaunchdJobEvidence> const& evidence) {
    return evidence ? fmt::format("Some({})", evidence->debug_text()) : std::string("None");
}

std::expected<std::optional<LaunchdJobEvidence>, std::string> parse_print_result(
    bool success, std::string_view out, std::string_view err) {
    if (success) {
        auto evidence = LaunchdJobEvidence::parse(out);
        if (!evidence) {
            return std::unexpected(std::move(evidence).error());
        }
        return std::optional<LaunchdJobEvidence>(std::move(*evidence));
    }
    // A job counts as absent only on narrow evidence: nothing on standard output and, once blank
    // and "Bad request." lines are dropped, exactly one line of the known form. One extra line
    // makes it a failure, so an unrelated error is not taken for a missing job.
    if (trim_space(out).empty()) {
        std::vector<std::string_view> left;
        for (auto line : lines_of(err)) {
            auto trimmed = trim_space(line);
            if (!trimmed.empty() && trimmed != "Bad request.") {
                left.push_back(trimmed);
            }
        }
        if (left.size() == 1 && is_not_found_line(left.front())) {
            return std::optional<LaunchdJobEvidence>{};
        }
    }
    auto shown = trim_space(err).empty() ? trim_space(out) : trim_space(err);
    return std::unexpected(fmt::format("launchctl print failed: {}", shown));
}

Text run_launchctl(Tools const& tools, std::vector<std::string> const& args) {
    std::string_view const first = args.empty() ? std::string_view() : args.front();
    auto program = find_on_path("launchctl", tools.search_path);
    if (!program) {
        return std::unexpected(
            fmt::format("launchctl could not run: {}", norvo_platform::os_error_text(ENOENT)));
    }
    auto run = run_tool(*program, args, *tools.clock);
    if (!run) {
        auto const& error = run.error();
        // These calls fail before the program starts, so the message says launchctl could not run;
        // later failures name the subcommand instead.
        if (error.call == "posix_spawn" || error.call == "pipe2") {
            return std::unexpected(fmt::format("launchctl could not run: {}",
                                               norvo_platform::os_error_text(error.code)));
        }
        if (error.code == ETIMEDOUT) {
            return std::unexpected(
                fmt::format("launchctl {} did not answer in {} s", first, tool_bound.count()));
        }
        return std::unexpected(
            fmt::format("launchctl {}: {}", first, norvo_platform::os_error_text(error.code)));
    }
    if (run->succeeded()) {
        return {};
    }
    // Error output that is not UTF-8 is left out whole, so the message stays valid text and ends
    // after "failed:".
    std::string_view const err =
        norvo_base::utf8::is_valid(run->err) ? std::string_view(run->err) : std::string_view();
    return std::unexpected(fmt::format("launchctl {} failed: {}", first, trim_space(err)));
}

Text SystemLaunchd::execute(std::vector<std::string> const& args) {
    if (args.empty()) {
        return std::unexpected(std::string("launchd executor received an empty argv"));
    }
    if (args.front() != "bootstrap") {
        return run_launchctl(tools_, args);
    }
    constexpr std::array<std::chrono::milliseconds, 4> pauses{
        std::chrono::milliseconds{500}, std::chrono::milliseconds{1000},
        std::chrono::milliseconds{2000}, std::chrono::milliseconds{4000}};
    // One try plus one after each pause: at most five runs, with 7.5 s of waiting between them.
    // Any failure is retried, whatever its cause, and the result of the last run is returned.
    auto result = run_launchctl(tools_, args);
    for (auto pause : pauses) {
        if (result) {
            break;
        }
        tools_.clock->sleep(pause);
        result = run_launchctl(tools_, args);
    }
    return result;
}

std::expected<std::optional<LaunchdJobEvidence>, std::string> SystemLaunchd::inspect(
    LaunchdScope const& scope, std::string_view label) {
    return inspect_optional_with_process_proof(tools_, scope, label, true);
}

}  // namespace norvo_lifecycle::launchd
