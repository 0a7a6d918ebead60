/*
 * Prints what failed and where to stderr, then aborts; neither function returns, so a caller needs
 * no code for what comes after a failure.
 */
#include "base/assert.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/result.hpp"

namespace norvo_base::detail {

void assert_failed(char const* cond, char const* file, int line) {
    std::fprintf(stderr, "norvo: assertion failed: %s at %s:%d\n", cond, file, line);
    std::abort();
}

void must_failed(char const* file, int line, std::string const& what) {
    std::fprintf(stderr, "norvo: unexpected failure at %s:%d: %s\n", file, line, what.c_str());
    std::abort();
}

}  // namespace norvo_base::detail
