#pragma once

// A broken invariant is a bug: abort with the file and line in every build.
#define NORVO_ASSERT(cond)                                                  \
    do {                                                                    \
        if (!(cond)) [[unlikely]]                                           \
            ::norvo_base::detail::assert_failed(#cond, __FILE__, __LINE__); \
    } while (false)

namespace norvo_base::detail {

[[noreturn]] void assert_failed(char const* cond, char const* file, int line);

}  // namespace norvo_base::detail
