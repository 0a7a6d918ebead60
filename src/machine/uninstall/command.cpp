/*
 * Runs the uninstall dialogue: it copies the platform's facts into the plan's inputs, prints the
 * plan, has it checked, asks for consent and then carries it out. The check comes before the
 * question, so a plan that cannot go through is refused before anyone agrees to it. Refusals and
 * failures return as error text, while a declined question returns 1 and a finished or empty plan
 * 0.
 */
#include "machine/uninstall/command.hpp"

#include <fmt/format.h>

namespace norvo_machine::uninstall {

namespace {

std::string trimmed_lower(std::string_view s) {
    // The range from tab to carriage return takes in line feed too, so " Yes\r" comes out as
    // "yes".
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::expected<bool, std::string> confirm(Asking& asking, std::string_view question,
                                         std::string_view command) {
    if (!asking.interactive) {
        return std::unexpected(fmt::format("no terminal to confirm: run {}", command));
    }
    asking.err << question << " [y/N] ";
    asking.err.flush();
    std::string line;
    // End of input with nothing typed counts as no. A last line without a newline is still judged,
    // so a bare "y" before the end is a yes.
    if (!std::getline(asking.in, line) && line.empty()) {
        return false;
    }
    auto answer = trimmed_lower(line);
    return answer == "y" || answer == "yes";
}

std::expected<int, std::string> uninstall_command(
    norvo_platform::Facts const& facts, UninstallSetup const& setup,
    norvo_product::Product const& product, norvo_lifecycle::setup::CommandRunner const& runner,
    std::ostream& out, Asking& asking) {
    if (!facts.home) {
        return std::unexpected(std::string("the system names no home folder"));
    }
    Inputs inputs{
        .uid = facts.uid,
        .config = facts.dirs.config,
        .canonical = facts.dirs.canonical,
        .app_data = facts.dirs.data,
        .agents = facts.dirs.agents,
        .owner = facts.dirs.owner,
        .log = facts.dirs.log,
        .home = *facts.home,
        .root = setup.root,
        .program = facts.exe ? std::optional(facts.exe->resolved) : std::nullopt,
        .bundle = facts.exe ? facts.exe->bundle : std::nullopt,
        .development = setup.development,
        .os = facts.os,
    };
    auto plan = Plan::make(inputs, setup.keys);
    out << plan.describe();
    out.flush();
    if (plan.empty()) {
        return 0;
    }
    if (auto checked = plan.check(); !checked) {
        return std::unexpected(checked.error().message());
    }
    if (!setup.yes) {
        // An error here means that nobody could be asked; a false value means that the answer was
        // no.
        auto yes = confirm(asking, "Remove NORVO?", "norvo uninstall --yes");
        if (!yes) {
            return std::unexpected(std::move(yes).error());
        }
        if (!*yes) {
            out << "Nothing removed.\n";
            return 1;
        }
    }
    auto run = plan.execute(setup.keys, runner, setup.waiting);
    // Printed before the failure is looked at, so a run that broke off still shows what is already
    // gone.
    for (auto const& line : run.done) {
        out << "  " << line << '\n';
    }
    if (run.failure) {
        // What went and what stays, so that a second run is not a guess.
        if (!run.left.empty()) {
            out << "It stopped there; these stay:\n";
            for (auto const& line : run.left) {
                out << "  " << line << '\n';
            }
        }
        out.flush();
        return std::unexpected(run.failure->message());
    }
    out << fmt::format("NORVO is removed. To install it again: curl -fsSL {} | sh\n",
                       product.install);
    return 0;
}

}  // namespace norvo_machine::uninstall
