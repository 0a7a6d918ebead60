#pragma once

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/owner.hpp"
#include "e2e/support/process.hpp"

namespace norvo_e2e {

/// The fixture of a journey: one owner, the processes started for them, and what to show when
/// the journey fails. On failure TearDown prints every process's command line, exit, standard
/// output and error, every watched file (the machine's log, a status file) and every extra
/// report; then it kills every process group that is left.
class Journey : public ::testing::Test {
protected:
    void TearDown() override;

    /// Starts a process as the owner; it lives until the fixture goes or `stop` is called.
    /// The launch gets the owner's environment when it names none.
    Process& start(Launch launch);

    /// Runs `norvo` (or `launch.program`) to its end as the owner.
    Finished run_program(Launch launch, std::chrono::milliseconds bound = generous);

    /// `norvo <args...>` run to its end as the owner, with the owner's environment.
    Finished norvo(std::vector<std::string> args, std::chrono::milliseconds bound = generous);

    /// Kills the process's group and forgets it (its output is still dumped on failure).
    void stop(Process& process);

    /// Prints `path` with `label` when the journey fails.
    void watch_file(std::filesystem::path path, std::string label);

    /// Prints what `report()` says when the journey fails (the fake server's messages).
    void watch(std::string label, std::function<std::string()> report);

    /// Everything TearDown would print on failure, at this moment.
    std::string dump() const;

    Owner owner;

private:
    std::list<Process> processes_;
    std::vector<Finished> finished_;
    std::vector<std::string> finished_labels_;
    std::vector<std::pair<std::string, std::filesystem::path>> files_;
    std::vector<std::pair<std::string, std::function<std::string()>>> reports_;
};

}  // namespace norvo_e2e
