#pragma once

// For tests that start a command themselves with fork and exec, around the spawn code: in a
// session or terminal of their own, or to read its output as a plain pipe.
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace norvo_exec::testing {

/// A program and its arguments as the argument vector execv takes. It points into its own
/// words, so it is neither copied nor moved.
class RawArgv {
public:
    RawArgv(std::string const& program, std::vector<std::string> const& args) : words_{program} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (auto& w : words_) {
            argv_.push_back(w.data());
        }
        argv_.push_back(nullptr);
    }

    RawArgv(RawArgv const&) = delete;
    RawArgv& operator=(RawArgv const&) = delete;

    char const* path() const { return argv_[0]; }

    char* const* data() const { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

/// Everything `fd` gives until its end.
inline std::string read_to_end(int fd) {
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<std::size_t>(n));
    }
    return said;
}

}  // namespace norvo_exec::testing
