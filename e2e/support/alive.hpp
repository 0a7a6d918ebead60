#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>

namespace norvo_e2e {

/// Whether a process with this id exists and has not ended (a zombie has ended).
inline bool alive(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat{std::istreambuf_iterator<char>(in), {}};
    auto const close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace norvo_e2e
