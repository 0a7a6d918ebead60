/*
 * Keeps what a test's programs leave behind and prints it to standard error when the test has
 * failed. Programs run to their end are stored as results, and long-running ones stay as process
 * objects. Files and report callbacks are only registered and are read when the dump is made,
 * which at teardown is before the remaining processes are killed.
 */
#include "e2e/support/journey.hpp"

#include <iostream>
#include <sstream>

namespace norvo_e2e {

void Journey::TearDown() {
    if (HasFailure()) {
        std::cerr << dump() << std::flush;
    }
    // Stopped before the fixture's members go, so that no program outlives its folders.
    for (auto& process : processes_) {
        process.kill_group();
    }
}

Process& Journey::start(Launch launch) {
    if (launch.environment.empty()) {
        launch.environment = owner.environment();
    }
    // A list does not move its elements, so the returned reference stays valid when more processes
    // are started.
    return processes_.emplace_back(owner, std::move(launch));
}

Finished Journey::run_program(Launch launch, std::chrono::milliseconds bound) {
    if (launch.environment.empty()) {
        launch.environment = owner.environment();
    }
    // Built before `launch` is moved into run() below.
    std::string label = launch.label.empty() ? launch.program.filename().string() : launch.label;
    for (auto const& a : launch.args) {
        label += " " + a;
    }
    auto done = run(owner, std::move(launch), bound);
    // Results and labels share an index in dump(), so the two must be appended together.
    finished_.push_back(done);
    finished_labels_.push_back(std::move(label));
    return done;
}

Finished Journey::norvo(std::vector<std::string> args, std::chrono::milliseconds bound) {
    return run_program({.program = program("norvo"), .args = std::move(args)}, bound);
}

void Journey::stop(Process& process) { process.kill_group(); }

void Journey::watch_file(std::filesystem::path path, std::string label) {
    files_.emplace_back(std::move(label), std::move(path));
}

void Journey::watch(std::string label, std::function<std::string()> report) {
    // The callback runs as late as teardown, so whatever it captures must still exist then.
    reports_.emplace_back(std::move(label), std::move(report));
}

std::string Journey::dump() const {
    std::ostringstream text;
    text << "\n######## what the programs said\n";
    for (std::size_t i = 0; i < finished_.size(); ++i) {
        text << "==== ran: " << finished_labels_[i] << "\n---- status " << finished_[i].status
             << "\n---- stdout:\n"
             << finished_[i].out << "\n---- stderr:\n"
             << finished_[i].err << "\n";
    }
    for (auto const& process : processes_) {
        text << process.dump();
    }
    for (auto const& [label, path] : files_) {
        text << "==== " << label << " (" << path.string() << "):\n" << read_text(path) << "\n";
    }
    for (auto const& [label, report] : reports_) {
        text << "==== " << label << ":\n" << report() << "\n";
    }
    text << "######## end\n";
    return text.str();
}

}  // namespace norvo_e2e
