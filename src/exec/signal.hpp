#pragma once

#include <csignal>

namespace norvo_exec {

/// The four signals the process layer sends, in the order of the tool payload's `KillSignal`.
enum class Signal { Term, Int, Hup, Kill };

constexpr int signal_number(Signal s) {
    switch (s) {
        case Signal::Term:
            return SIGTERM;
        case Signal::Int:
            return SIGINT;
        case Signal::Hup:
            return SIGHUP;
        case Signal::Kill:
            return SIGKILL;
    }
    return SIGKILL;
}

}  // namespace norvo_exec
