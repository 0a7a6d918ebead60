/*
 * Keeps the last look at the installed agent programs and repeats it once it is 60 seconds old.
 * Copies of an `Agents` share one state, so a refresh through one copy is seen by the others.
 * `found` returns the stored pointer or goes on to `refresh`, which runs the probe, hands its path
 * to `look`, adds the probe's variables and stores the finished result.
 */
#include "machine/agents/agents.hpp"

#include <mutex>

#include "platform/sys_host.hpp"

namespace norvo_machine::agents {

namespace {
constexpr auto reuse_for = std::chrono::seconds{60};
}

struct Agents::State {
    Options options;
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, FoundPtr>> last;
};

Agents::Agents(Options options) : state_(std::make_shared<State>()) {
    if (!options.probe) {
        options.probe = [] { return shell_probe(ProbeOptions::defaults()); };
    }
    if (!options.now) {
        options.now = [] { return std::chrono::steady_clock::now(); };
    }
    state_->options = std::move(options);
}

FoundPtr Agents::found() const {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->last) {
            auto now = state_->options.now();
            auto const& [at, found] = *state_->last;
            // At an age of 59 s the look is reused, at exactly 60 s it is not.
            if (now < at || now - at < reuse_for) {
                return found;
            }
        }
    }
    // The guard's scope has ended by now: `refresh` locks the same mutex, which is not recursive.
    return refresh();
}

FoundPtr Agents::cached() const {
    std::lock_guard guard(state_->mutex);
    return state_->last ? state_->last->second : nullptr;
}

FoundPtr Agents::refresh() const {
    auto probe = state_->options.probe();
    Found looked = look(probe ? probe->path : std::nullopt, state_->options.home);
    if (probe) {
        looked.vars = probe->vars;
    }
    auto found = std::make_shared<Found const>(std::move(looked));
    std::lock_guard guard(state_->mutex);
    state_->last.emplace(state_->options.now(), found);
    return found;
}

void Agents::store_for_test(Found found) const {
    std::lock_guard guard(state_->mutex);
    state_->last.emplace(state_->options.now(), std::make_shared<Found const>(std::move(found)));
}

}  // namespace norvo_machine::agents
