#pragma once

#include <expected>
#include <string>
#include <utility>

// Propagates the error of an expected value in one line, and yields its value otherwise.
// GCC 12 crashes on co_await inside the statement expression: await first, then try the result.
#define NORVO_TRY(expr)                                              \
    ({                                                               \
        auto&& norvo_try_r_ = (expr);                                \
        if (!norvo_try_r_) [[unlikely]]                              \
            return std::unexpected(std::move(norvo_try_r_).error()); \
        std::move(norvo_try_r_).value();                             \
    })

// The same for coroutines, which must co_return.
#define NORVO_CO_TRY(expr)                                              \
    ({                                                                  \
        auto&& norvo_try_r_ = (expr);                                   \
        if (!norvo_try_r_) [[unlikely]]                                 \
            co_return std::unexpected(std::move(norvo_try_r_).error()); \
        std::move(norvo_try_r_).value();                                \
    })

// Like NORVO_TRY for a function whose error type differs: `conv` turns the error into ours.
#define NORVO_TRY_MAP(expr, conv)                                            \
    ({                                                                       \
        auto&& norvo_try_r_ = (expr);                                        \
        if (!norvo_try_r_) [[unlikely]]                                      \
            return std::unexpected((conv)(std::move(norvo_try_r_).error())); \
        std::move(norvo_try_r_).value();                                     \
    })

// Aborts with the error's message when the value holds an error. Only for tests and start-up.
#define NORVO_MUST(expr)                                                                    \
    ({                                                                                      \
        auto&& norvo_must_r_ = (expr);                                                      \
        if (!norvo_must_r_) [[unlikely]]                                                    \
            ::norvo_base::detail::must_failed(                                              \
                __FILE__, __LINE__, ::norvo_base::detail::describe(norvo_must_r_.error())); \
        std::move(norvo_must_r_).value();                                                   \
    })

namespace norvo_base::detail {

[[noreturn]] void must_failed(char const* file, int line, std::string const& what);

template <class E>
std::string describe(E const& e) {
    if constexpr (requires { e.message(); }) {
        return std::string(e.message());
    } else {
        return "error";
    }
}

}  // namespace norvo_base::detail
